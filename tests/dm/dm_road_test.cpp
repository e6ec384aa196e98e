// The request road as the families use it: each destination of the type table, and
// each status policy, against the fake server.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "dm/dm_road.h"
#include "dm/dm_server_cfg.h"
#include "dm/dm_submit.h"
#include "dm_fixture.h"

namespace {

using kv::test::dm_response;
using kv::test::DmAnswer;

constexpr char kDocument[] = "<?xml version=\"1.0\"?><Request><mc>1</mc></Request>";

class Road : public kv::test::DmService {
 protected:
  void SetUp() override {
    DmService::SetUp();
    dm_set_server("127.0.0.1", server_.port());
  }
};

TEST_F(Road, ServerTypesGoToTheLearnedServerAndAreJudgedByTheirPolicy) {
  struct Case {
    const char* name;
    int type;
    DmAnswer answer;
    int code;
    std::optional<std::string> text;
    bool readable;
  };
  // A 12-byte reply: a header and no document to decipher.
  const DmAnswer no_document =
      DmAnswer::bytes(kv::test::Bytes{'0', '0', '0', '0', '0', '0', '0', '0', '0', '2', '0', '0'});
  const Case cases[] = {
      {"200 is parsed", DM_OT_Contact_Get, DmAnswer::response("0200", dm_response({{"a", "1"}})), 0,
       std::nullopt, true},
      {"code one turns 431 into 1", DM_OT_Contact_Get, DmAnswer::response("0431", dm_response({})),
       1, std::nullopt, false},
      {"status passed on", DM_OT_UserInfo_Get, DmAnswer::response("0431", dm_response({})), 431,
       std::nullopt, false},
      {"status 0000 is no success", DM_OT_ChatRoom_Thread_Get,
       DmAnswer::response("0000", dm_response({})), 1, std::nullopt, false},
      {"status passed on, info unread", DM_OT_ChatRoom_Apply,
       DmAnswer::response("0500", dm_response({{"info", "no"}})), 500, std::nullopt, false},
      {"status passed on without info", DM_OT_Gift_SendTry,
       DmAnswer::response("0433", dm_response({{"tip", "t"}})), 433, std::nullopt, true},
      {"status passed on, then info", DM_OT_Gift_SendTry,
       DmAnswer::response("0433", dm_response({{"info", "too poor"}})), 1, "too poor", true},
      {"parsed with its reason", DM_OT_ChatRoom_Search,
       DmAnswer::response("0444", dm_response({{"info", "room full"}})), 1, "room full", true},
      {"parsed without a reason stays 0", DM_OT_ChatRoom_Modify,
       DmAnswer::response("0500", dm_response({})), 0, std::nullopt, true},
      {"info at 200 is no failure", DM_OT_ChatRoom_Search,
       DmAnswer::response("0200", dm_response({{"info", "fine"}})), 0, std::nullopt, true},
      {"missing reply with the text", DM_OT_Contact_Get, no_document, 1, kDmNetworkFailText, false},
      {"missing reply without the text", DM_OT_My_News, no_document, 1, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_script([answer = c.answer](const kv::test::DmRequest&) { return answer; });
    const std::size_t before = server_.requests().size();
    kv::dm::Outcome outcome;
    kv::dm::road_exchange(*kv::dm::request_type(c.type), kDocument, outcome);
    EXPECT_EQ(outcome.error.code(), c.code);
    EXPECT_EQ(kv::test::text_or_null(outcome.error.get().text), c.text);
    EXPECT_EQ(outcome.response() != nullptr, c.readable);
    ASSERT_TRUE(server_.wait_requests(before + 1));
    EXPECT_EQ(server_.requests().back().code, kv::dm::request_type(c.type)->code);
  }
}

// A family may keep the thread's record as its own result, or free a record that owns
// more than its block; either way it is freed once and the thread is told.
struct OwnedRecord {
  char* text;
};
int g_released_results = 0;
int g_released_records = 0;

void free_owned(void* record) {
  auto* owned = static_cast<OwnedRecord*>(record);
  std::free(owned->text);
  std::free(owned);
}

TEST_F(Road, ARequestRecordIsReleasedOnceWhoeverOwnsIt) {
  server_.set_script([](const kv::test::DmRequest&) {
    return DmAnswer::response("0200", dm_response({{"tip", "kept"}}));
  });
  struct Case {
    const char* name;
    bool record_is_result;
    bool family_releases_record;
    int results;
    int records;
    bool param_left;
  } cases[] = {
      {"the record is the result", true, false, 1, 0, false},
      {"the family frees the record", false, true, 1, 1, false},
      {"the thread frees the record", false, false, 1, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_released_results = 0;
    g_released_records = 0;
    kv::dm::Family family{};
    family.build = [](const void*) { return std::string(kDocument); };
    family.make_result = c.record_is_result ? +[](void* record) { return record; } : +[](void*) {
      return std::calloc(1, sizeof(OwnedRecord));
    };
    family.parse = [](const _xmlNode*, void* result, void*) {
      static_cast<OwnedRecord*>(result)->text = strdup("parsed");
      return 0;
    };
    family.deliver = [](kv::dm::AnySlot, t_dm_error, void*, void*) {};
    family.release = [](void* result) {
      ++g_released_results;
      free_owned(result);
    };
    if (c.family_releases_record) {
      family.release_record = [](void* record) {
        ++g_released_records;
        free_owned(record);
      };
    }
    kv::dm::RequestType type = *kv::dm::request_type(DM_OT_ServerCfg_Get);
    type.family = &family;
    auto* record = static_cast<OwnedRecord*>(std::calloc(1, sizeof(OwnedRecord)));
    record->text = c.family_releases_record ? strdup("inner") : nullptr;
    t_dm_thread_arg arg{DM_OT_ServerCfg_Get, record};
    kv::dm::road_run(type, arg);
    EXPECT_EQ(g_released_results, c.results);
    EXPECT_EQ(g_released_records, c.records);
    EXPECT_EQ(arg.param != nullptr, c.param_left);
    std::free(arg.param);  // what the thread's plain release would do
  }
}

TEST_F(Road, TypesWithoutAnExchangeOfTheirOwnFailAtOnce) {
  for (const int type : {static_cast<int>(DM_OT_ChatRoom_State_Get), 61}) {
    SCOPED_TRACE(type);
    kv::dm::Outcome outcome;
    kv::dm::road_exchange(*kv::dm::request_type(type), kDocument, outcome);
    EXPECT_EQ(outcome.error.code(), 1);
  }
  kv::dm::Outcome no_document;
  kv::dm::road_exchange(*kv::dm::request_type(DM_OT_Contact_Get), nullptr, no_document);
  EXPECT_EQ(no_document.error.code(), 1);
  EXPECT_EQ(no_document.error.get().text, nullptr);
  EXPECT_EQ(server_.connections(), 0);
}

TEST(RoadWeb, WebTypesArePostedToTheLearnedUrl) {
  kv::test::DmFakeServer web(kv::test::DmFakeServer::Mode::http);
  web.set_script([](const kv::test::DmRequest&) {
    return DmAnswer::response("0200", dm_response({{"num", "2"}}));
  });
  dm_init("127.0.0.1", 1);
  kv::dm::server_cfg_store(kv::dm::ServerField::dm_web, web.url().c_str());
  kv::dm::Outcome outcome;
  kv::dm::road_exchange(*kv::dm::request_type(DM_OT_Gift_ListGet), kDocument, outcome);
  EXPECT_EQ(outcome.error.code(), 0);
  EXPECT_EQ(outcome.status, 200);
  ASSERT_NE(outcome.response(), nullptr);
  ASSERT_TRUE(web.wait_requests(1));
  EXPECT_EQ(web.requests().front().code, "0322");
  EXPECT_EQ(web.requests().front().http_head.rfind("POST /dm ", 0), 0u);

  // A private-room refusal comes back in an HTTP 404 whose frame says 445.
  web.set_script([](const kv::test::DmRequest&) {
    DmAnswer answer = DmAnswer::response("0445", dm_response({{"info", "taken"}}));
    answer.http_code = 404;
    return answer;
  });
  kv::dm::Outcome refused;
  kv::dm::road_exchange(*kv::dm::request_type(DM_OT_ChatRoomPrivate_Create), kDocument, refused);
  EXPECT_EQ(refused.error.code(), 445);
  EXPECT_EQ(refused.error.get().text, nullptr);
  dm_stop();
}

}  // namespace
