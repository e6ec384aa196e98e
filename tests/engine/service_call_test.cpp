// The one-to-one call's facade side without a SIP stack: the release reasons, the call
// results and the incoming-call handler, each judged against tables written from the
// interface's own text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "engine/service_call.h"
#include "engine/service_login.h"
#include "engine/service_state.h"
#include "kestrivox/service_engine.h"
#include "kestrivox/ui_events.h"
#include "kestrivox/ui_records.h"
#include "media/media_session_table.h"
#include "sip/sip_callbacks.h"
#include "support/engine_event_sink.h"

namespace {

using kv::test::SeenEvent;

TEST(ReleaseReason, EachStatusGivesItsReason) {
  const struct {
    int status;
    int reason;
  } rows[] = {
      {0, 1},
      {400, 3},
      {403, 4},
      {404, 2},
      {408, 6},
      {412, 7},
      {480, 5},
      {486, 6},
      {487, 6},
      {500, 1},
      {503, 3},
      {603, 5},
      // Everything else, the other side's close and a missing answer among them.
      {200, 0},
      {255, 0},
      {401, 0},
      {481, 0},
      {502, 0},
      {600, 0},
      {-1, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    EXPECT_EQ(kv::engine::release_reason(row.status), row.reason);
  }
}

class CallEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ui_poc_setting* setting = servicePocSetting();
    std::memset(setting, 0, sizeof *setting);
    std::strcpy(setting->user_id, "123");
    std::lock_guard lock(kv::engine::facade_lock());
    std::memset(kv::engine::facade_state().session_codes, 0,
                sizeof kv::engine::facade_state().session_codes);
  }
  void TearDown() override {
    kv::engine::g_logged_in.store(0);
    media_set_active_session(-1);
  }
  SeenEvent only() {
    const auto all = sink.events();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? SeenEvent{} : all.back();
  }
  kv::test::EventSink sink;
};

TEST_F(CallEvents, ProgressAndAcceptResultsRaiseTheirEvents) {
  const struct {
    int op;
    int status;
    int event;  // 0: nothing raised
  } rows[] = {
      {SIP_OP_CALL, 100, EVENT_SESSION_CALL_PROCEEDING},
      {SIP_OP_CALL, 180, EVENT_SESSION_CALL_PROCEEDING},
      {SIP_OP_CALL, 200, EVENT_SESSION_CALL_ESTABLISHED},
      {SIP_OP_CALL, 486, EVENT_SESSION_RELEASED},
      {SIP_OP_CALL, 183, EVENT_SESSION_RELEASED},
      {SIP_OP_ACCEPT, 200, EVENT_SESSION_ACCEPTED},
      {SIP_OP_ACCEPT, 486, 0},
      {SIP_OP_ACCEPT, 180, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.op) + "/" + std::to_string(row.status));
    const std::size_t before = sink.count();
    ui_event_res_cb(0, row.op, row.status, nullptr);
    if (row.event == 0) {
      EXPECT_EQ(sink.count(), before);
      continue;
    }
    ASSERT_EQ(sink.count(), before + 1);
    const SeenEvent seen = sink.events().back();
    EXPECT_EQ(seen.code, row.event);
    EXPECT_EQ(seen.wParam, 0) << "wParam the session index";
    EXPECT_FALSE(seen.has_payload) << "lParam 0, a failed call's reason included";
  }
}

TEST_F(CallEvents, AReleaseRaisesItsReasonAndEndsTheActiveTalkSession) {
  media_set_active_session(0);
  ui_event_release_call_cb(0, 486);
  const SeenEvent seen = only();
  EXPECT_EQ(seen.code, EVENT_SESSION_RELEASED);
  EXPECT_EQ(seen.wParam, 0);
  EXPECT_EQ(seen.line, "6");
  EXPECT_EQ(media_get_active_session(), -1);

  media_set_active_session(1);
  ui_event_res_cb(0, SIP_OP_CALL, 404, nullptr);
  EXPECT_EQ(media_get_active_session(), 1) << "another session's talk goes on";
  ui_event_res_cb(1, SIP_OP_CALL, 404, nullptr);
  EXPECT_EQ(media_get_active_session(), -1);
}

TEST_F(CallEvents, AnIncomingCallNamesTheCallerAndStoresTheCode) {
  kv::engine::g_logged_in.store(1);
  t_sip_peer caller{};
  std::strcpy(caller.displayname, "Bob");
  std::strcpy(caller.username, "45");
  std::strcpy(caller.host, "poc.test");
  std::string id;
  std::string name;
  sink.on_event([&](int code, int, std::intptr_t lParam) {
    if (code != EVENT_SESSION_INCOMING_CALL || lParam == 0) return;
    const auto* user = reinterpret_cast<const t_ui_user*>(lParam);
    id = user->vexoid == nullptr ? "(null)" : user->vexoid;
    name = user->name == nullptr ? "(null)" : user->name;
  });
  ui_event_incoming_call_cb(0, caller, "<sip:45@127.0.0.1>");
  const SeenEvent seen = only();
  EXPECT_EQ(seen.code, EVENT_SESSION_INCOMING_CALL);
  EXPECT_EQ(seen.wParam, 0);
  EXPECT_EQ(id, "45");
  EXPECT_EQ(name, "Bob");
  EXPECT_STREQ(service_get_sessionCode_by_sessionId(0), "00000001450000000023");
}

TEST_F(CallEvents, AnIncomingCallWhileLoggedOutRaisesNothing) {
  t_sip_peer caller{};
  std::strcpy(caller.username, "45");
  ui_event_incoming_call_cb(0, caller, "<sip:45@127.0.0.1>");
  EXPECT_EQ(sink.count(), 0u);
  EXPECT_STREQ(service_get_sessionCode_by_sessionId(0), "") << "no code for a refused call";
}

// What the export refuses before the SIP layer is asked, and the code it stores for the
// index the SIP layer left even when the call failed.
TEST_F(CallEvents, APlacedCallsArgumentsAndItsCode) {
  int index = 0;
  EXPECT_EQ(service_session_call_1to1(nullptr, "45"), -1);
  EXPECT_EQ(service_session_call_1to1(&index, nullptr), -1);
  const std::string too_long(32, '7');
  EXPECT_EQ(service_session_call_1to1(&index, too_long.c_str()), -1);
  EXPECT_STREQ(service_get_sessionCode_by_sessionId(0), "") << "refused before any code";

  // No server domain: the SIP layer refuses the callee and leaves the index as it was.
  EXPECT_EQ(service_session_call_1to1(&index, "45"), -1);
  EXPECT_EQ(index, 0);
  EXPECT_STREQ(service_get_sessionCode_by_sessionId(0), "00000001450000000023");
  index = 5;
  std::strcpy(servicePocSetting()->user_id, "124");
  EXPECT_EQ(service_session_call_1to1(&index, "45"), -1);
  EXPECT_STREQ(service_get_sessionCode_by_sessionId(0), "00000001450000000023")
      << "nothing stored for an index other than 0 and 1";
  EXPECT_EQ(sink.count(), 0u);
}

}  // namespace
