// The engine's life cycle over loopback: states, guards, the order of the two starts,
// the SIP port, and life-cycle calls made from inside the event callback.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "dm/dm_core.h"
#include "engine/service_background.h"
#include "engine/service_login.h"
#include "engine/service_room_gift.h"
#include "engine/service_worker.h"
#include "kestrivox/ui_events.h"
#include "sip/poc_configuration.h"
#include "sip/sip_callbacks.h"
#include "support/loopback.h"
#include "tests/engine/engine_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::dm_response;
using kv::test::DmAnswer;
using kv::test::DmRequest;
using kv::test::EngineTest;

// Takes the facade lock for the read and returns the number by value, so a test can compare it
// after the lock is released. Callers must not already hold the lock themselves.
int next_chat_port() {
  std::lock_guard lock(kv::engine::facade_lock());
  return kv::engine::facade_state().next_chat_port;
}

TEST_F(EngineTest, StartsOnceStopsOnceAndRaisesNothing) {
  serviceEngineStop();
  EXPECT_EQ(serviceEngineState(), 0) << "stop without a start";
  // Three rounds show that a stop leaves nothing behind that would keep the next start from
  // working.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    start_all();
    EXPECT_EQ(serviceEngineState(), 1);
    EXPECT_EQ(serviceDmState(), 1);
    EXPECT_EQ(serviceStatusCheck(), 1);
    {
      // 9100 is a marker: a start that set up the shared state again would overwrite it. The
      // enclosing block ends the lock before next_chat_port() takes it again.
      std::lock_guard lock(kv::engine::facade_lock());
      kv::engine::facade_state().next_chat_port = 9100;
    }
    serviceEngineStart();
    EXPECT_EQ(next_chat_port(), 9100) << "a second start changes nothing";
    serviceEngineStop();
    EXPECT_EQ(serviceEngineState(), 0);
    EXPECT_EQ(serviceStatusCheck(), 0);
    // Data management has its own stop. Stopping the engine brings the status check to 0, and
    // serviceDmState() is expected to read 0 after this further call.
    serviceEngineDmStop();
    EXPECT_EQ(serviceDmState(), 0);
  }
  // Checked after all three rounds, so an event or a request caused by any start or stop fails the
  // test. Starting alone must not contact the centre; that takes a login.
  EXPECT_TRUE(sink.none_within(300ms));
  EXPECT_TRUE(centre.requests().empty());
}

TEST_F(EngineTest, TheSipConfigurationComesFromTheSettings) {
  std::strcpy(servicePocSetting()->apn, "cmnet");
  servicePocSetting()->setting_am = 1;
  servicePocSetting()->setting_isb = 1;
  // Longer than the user part's 16-byte password: cut at a whole character.
  std::strcpy(servicePocSetting()->user_pwd, "abcdefghijklm\xC3\xA9\xC3\xA9");
  start_all();
  const t_poc_configuration cfg = PoC_configuration_get();
  EXPECT_STREQ(cfg.user.displayname, kv::test::kEngineUser) << "empty user name";
  EXPECT_STREQ(cfg.user.username, kv::test::kEngineUser);
  EXPECT_STREQ(cfg.user.auth_id, kv::test::kEngineUser);
  // The text is 13 letters and two characters of 2 bytes each, 17 bytes in all. A 16-byte field
  // has room for 15 and the terminator, which is the 13 letters and one whole two-byte character.
  EXPECT_STREQ(cfg.user.password, "abcdefghijklm\xC3\xA9");
  EXPECT_STREQ(cfg.user.local_ip, "127.0.0.1");
  EXPECT_STREQ(cfg.user.apn, "cmnet");
  EXPECT_EQ(cfg.user.sip_port, kv::engine::engine_settings().sip_port);
  EXPECT_STREQ(cfg.server.domain, "poc.test");
  EXPECT_STREQ(cfg.server.proxy_ip, "") << "no server configuration yet";
  EXPECT_EQ(cfg.server.proxy_port, kv::sip::kDefaultSipPort) << "the SIP layer's default";
  EXPECT_EQ(cfg.settings.answer_mode, 1);
  EXPECT_EQ(cfg.settings.isb, 1);
  EXPECT_EQ(cfg.settings.sss, 0);
  EXPECT_EQ(kv::dm::account().vexoid, kv::test::kEngineUser);
}

TEST_F(EngineTest, AnUnterminatedSettingsTextIsReadNoFurtherThanItsField) {
  t_ui_poc_setting* setting = servicePocSetting();
  // Filling the whole field leaves no terminator in it, so a plain string read would run on into
  // the next field. The results below must hold exactly 31 characters and nothing from a
  // neighbour.
  std::memset(setting->user_name, 'n', sizeof setting->user_name);
  std::memset(setting->user_pwd, 'p', sizeof setting->user_pwd);
  start_all();
  const t_poc_configuration cfg = PoC_configuration_get();
  EXPECT_EQ(std::string(cfg.user.displayname), std::string(31, 'n'));
  // The password is checked on the data-management account because the SIP user part would cut it
  // to its own 16 bytes.
  EXPECT_EQ(kv::dm::account().password, std::string(31, 'p'));
}

TEST_F(EngineTest, TheStatusCheckSaysWhenTheSipPortIsTaken) {
  int port = kv::engine::engine_settings().sip_port;
  // The test takes the engine's configured UDP port before the start and holds the socket open
  // until the status check is done. Closing it earlier would free the port and remove the
  // conflict.
  const int taken = kv::test::bind_loopback(SOCK_DGRAM, &port);
  ASSERT_GE(taken, 0);
  std::strcpy(servicePocSetting()->local_ip, "127.0.0.1");
  start_all();
  EXPECT_EQ(serviceEngineState(), 1) << "a failed SIP start still counts as started";
  EXPECT_EQ(serviceStatusCheck(), 0);
  ::close(taken);
}

TEST_F(EngineTest, AnUnusableCentreStartsNothing) {
  const std::string long_host(34, 'h');
  const struct {
    const char* name;
    const char* host;
    int port;
  } cases[] = {{"no host", nullptr, centre.port()},
               {"host over 33 characters", long_host.c_str(), centre.port()},
               {"port 0", "127.0.0.1", 0},
               {"port 70000", "127.0.0.1", 70000}};
  // Each case must leave the state at 0, since a case that did start would leave it at 1 for those
  // after it. The long host has 34 characters, one more than the limit.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    serviceEngineDmStart(c.host, c.port);
    EXPECT_EQ(serviceDmState(), 0);
  }
  // The refused starts must not block a good one. The second call names another host and port, and
  // the settings must still show the first pair.
  serviceEngineDmStart("127.0.0.1", centre.port());
  serviceEngineDmStart("127.0.0.2", 1);
  EXPECT_STREQ(servicePocSetting()->xdm_center_server_ip, "127.0.0.1") << "second start ignored";
  EXPECT_EQ(servicePocSetting()->xdm_center_port, centre.port());
}

TEST_F(EngineTest, AnEngineStartedBeforeTheDataManagementServiceLogsInToNothing) {
  // The order is the point here: the engine goes first and data management second. With data
  // management first, as in the test with the held request, service_login() returns at least 1;
  // here it returns 0.
  serviceEngineStart();
  serviceEngineDmStart("127.0.0.1", centre.port());
  EXPECT_EQ(service_login(), 0);
  EXPECT_FALSE(centre.wait_requests(1, 500ms)) << "nothing on the wire";
  EXPECT_TRUE(sink.none_within(100ms));
}

TEST_F(EngineTest, TheTraceTakesTheCallersTextAsText) {
  // Used as a format string, this text would read arguments that were never passed, and %n would
  // write through one. The two trace calls have no expectation: returning normally is the check,
  // for the null text too.
  serviceMmiTrace("ui.as", "%s%s%s%n", 7);
  serviceMmiTrace("ui.as", nullptr, 8);
  EXPECT_EQ(service_update_setting(), 0);
  serviceEngineTimerTriger();
  EXPECT_EQ(serviceEngineSetApn("a-very-long-access-point-name"), 0);
  // The name is cut to 15 characters, yet the call still returns 0, so a caller can't tell from
  // the result that it was shortened.
  EXPECT_STREQ(servicePocSetting()->apn, "a-very-long-acc");
}

// Stop, logout and data-management stop from inside the 0x74D callback, which runs on
// a data-management request thread that dm_stop waits for.
TEST_F(EngineTest, LifeCycleCallsInsideTheCallbackRunAfterIt) {
  kv::clock::set_time_scale(20);
  // Each request gets a server configuration as its answer, which is what brings up the event that
  // the callback below acts on.
  centre.set_script([&](const DmRequest&) {
    return DmAnswer::response("0200", dm_response(kv::test::server_cfg_elements(5060, 8000, 7000)));
  });
  // -7 is a result the test doesn't expect, so a callback that never ran can't pass for a logout
  // that returned 0. It is atomic because the callback runs on another thread.
  std::atomic<int> logout_result{-7};
  sink.on_event([&](int code, int, std::intptr_t) {
    if (code != EVENT_SERVER_CFG_GET) return;
    logout_result = service_logout();
    // The order of these calls decides the end state. Stop followed by start leaves the engine at
    // 1; the reverse order would leave it at 0.
    serviceEngineStop();
    serviceEngineStart();
    serviceEngineDmStop();
    // Nothing ran yet: the calls wait for this thread to leave the callback.
    EXPECT_EQ(serviceDmState(), 1);
  });
  start_all();
  ASSERT_GE(service_login(), 1);
  ASSERT_TRUE(sink.wait(EVENT_SERVER_CFG_GET));
  // Seeing the event proves only that the callback was entered. The deferred calls run later, so
  // the states can't be read until the worker has finished.
  kv::engine::worker_join();
  EXPECT_EQ(serviceEngineState(), 1) << "stopped, then started again, in the order asked";
  EXPECT_EQ(serviceDmState(), 0);
  EXPECT_EQ(logout_result.load(), 0);
}

TEST_F(EngineTest, ThePocSettingsTakeEffectAtTheNextStart) {
  start_all();
  // The engine copies the settings into the SIP configuration when it starts. The update call
  // reports 0 but leaves the running configuration at answer mode 0; the stop and start below
  // bring in the 1.
  servicePocSetting()->setting_am = 1;
  EXPECT_EQ(service_update_setting(), 0);
  EXPECT_EQ(PoC_configuration_get().settings.answer_mode, 0);
  serviceEngineStop();
  serviceEngineStart();
  EXPECT_EQ(PoC_configuration_get().settings.answer_mode, 1);
}

TEST_F(EngineTest, ADataManagementStopWithARequestHeldEndsWithinFiveSteps) {
  // Held by pointer so that the test can destroy the server midway, which is what finally ends the
  // silent request.
  auto held = std::make_unique<kv::test::DmFakeServer>();
  held->set_script([](const DmRequest&) { return DmAnswer::of(DmAnswer::Kind::silence); });
  serviceEngineDmStart("127.0.0.1", held->port());
  serviceEngineStart();
  ASSERT_GE(service_login(), 1);
  // Waits until the request has reached the server, so that the stop below meets one in flight and
  // not one still to be sent.
  ASSERT_TRUE(held->wait_requests(1));
  const auto begin = std::chrono::steady_clock::now();
  serviceEngineDmStop();
  // The server is still alive and silent here, so the stop has to return without an answer to the
  // request.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 7s);
  EXPECT_EQ(serviceDmState(), 0);
  // The request let go of ends when its server does, and still reports.
  held.reset();
  EXPECT_TRUE(kv::dm::runners_wait_idle(20s));
  kv::test::SeenEvent seen;
  ASSERT_TRUE(sink.wait(EVENT_LOGIN_RESULT, &seen, 5s));
  // 5 is also the value that the status table at the end of the file gives for 500 and 599.
  EXPECT_EQ(seen.wParam, 5);
}

TEST_F(EngineTest, TheStartRegistersItsHandlersAndEmptiesSessionCodeZeroOnly) {
  {
    std::lock_guard lock(kv::engine::facade_lock());
    // Both codes are filled before the start, so the test sees which one the start clears: index 0
    // becomes empty and index 1 keeps its text.
    std::strcpy(kv::engine::facade_state().session_codes[0], "code-zero");
    std::strcpy(kv::engine::facade_state().session_codes[1], "code-one");
  }
  start_all();
  {
    std::lock_guard lock(kv::engine::facade_lock());
    EXPECT_STREQ(kv::engine::facade_state().session_codes[0], "");
    EXPECT_STREQ(kv::engine::facade_state().session_codes[1], "code-one");
  }
  const t_dm_callbacks dm = kv::dm::callbacks();
  EXPECT_EQ(dm.On_ServerCfgGet, &ui_event_ServerCfg_Get);
  EXPECT_EQ(dm.On_ChatRoomGift, &kv::engine::ui_event_ChatRooms_Gift);
  EXPECT_EQ(dm.On_LocationReport, nullptr) << "slot 67 stays empty";
  const t_sip_callbacks sip = kv::sip::sip_callbacks();
  EXPECT_EQ(sip.On_Result, &ui_event_res_cb);
  EXPECT_EQ(sip.On_PublishResult, &ui_event_publish_res_cb);
  // These slots are expected to be null after a start, so code that calls through the table has to
  // test them first.
  EXPECT_EQ(sip.On_SessionUpdated, nullptr);
  EXPECT_EQ(sip.On_SubscribeResult, nullptr);
  EXPECT_EQ(sip.On_Reserved, nullptr);
}

TEST_F(EngineTest, TheBackgroundTextIsRaisedAsACopy) {
  kv::engine::ui_event_background(nullptr);
  char text[] = "0230";
  // The buffer is changed after the call, so an event that kept the caller's pointer could show
  // "x230". The final count of 1 shows that the null call before it raised nothing.
  kv::engine::ui_event_background(text);
  text[0] = 'x';
  kv::test::SeenEvent seen;
  ASSERT_TRUE(sink.wait(EVENT_BACKGROUND, &seen, 1s));
  EXPECT_EQ(seen.line, "0230");
  EXPECT_EQ(sink.count(), 1u);
}

// Every 255 counts down from 10 since the start; a 200 between changes nothing.
TEST_F(EngineTest, EveryTenthMissingRegisterAnswerRaisesASipException) {
  start_all();
  const t_sip_callbacks sip = kv::sip::sip_callbacks();
  ASSERT_NE(sip.On_Result, nullptr);
  for (int miss = 1; miss <= 20; ++miss) {
    SCOPED_TRACE(miss);
    // The count taken before the call is the point from which wait() searches, so the exception
    // from miss 10 can't satisfy the wait at miss 20.
    const std::size_t before = sink.count();
    sip.On_Result(-1, SIP_OP_REGISTER, SIP_STATUS_TIMEOUT, nullptr);
    if (miss % 10 == 0) {
      kv::test::SeenEvent seen;
      ASSERT_TRUE(sink.wait(EVENT_SIP_EXCEPTION, &seen, 1s, before));
      EXPECT_EQ(seen.wParam, 1);
    } else {
      EXPECT_EQ(sink.count(), before);
    }
    // Placed halfway through the first ten. If the 200 restarted the countdown, the exception
    // would come at miss 15 and the check at miss 10 would fail.
    if (miss == 5) {
      sip.On_Result(-1, SIP_OP_REGISTER, 200, nullptr);
      ASSERT_TRUE(sink.wait(EVENT_LOGIN_RESULT, nullptr, 1s, before));
      EXPECT_EQ(kv::engine::g_logged_in.load(), 1);
      sip.On_Result(-1, SIP_OP_REGISTER, 503, nullptr);
      EXPECT_EQ(kv::engine::g_logged_in.load(), 1) << "a failed refresh keeps the flag";
    }
  }
  serviceEngineStop();
  serviceEngineStart();
  const std::size_t restarted = sink.count();
  for (int miss = 0; miss < 9; ++miss) sip.On_Result(-1, SIP_OP_REGISTER, 255, nullptr);
  EXPECT_EQ(sink.count(), restarted) << "a start sets the count to 10 again";
}

// The status table as the login result gives it, written from its rows.
TEST(RegisterStatus, EachStatusHasItsOutcome) {
  using kv::engine::RegisterOutcome;
  // Among these rows 200 alone gives login result 0; even 202 is an exception. 431, 432, 433 and
  // 435 have values of their own, the other 4xx rows give 1 and the 5xx rows give 5. 255 is the
  // timeout that the countdown test feeds in.
  const struct {
    int status;
    RegisterOutcome outcome;
    int wparam;
  } rows[] = {
      {200, RegisterOutcome::login_result, 0}, {431, RegisterOutcome::login_result, 2},
      {432, RegisterOutcome::login_result, 3}, {433, RegisterOutcome::login_result, 4},
      {435, RegisterOutcome::login_result, 4}, {400, RegisterOutcome::login_result, 1},
      {430, RegisterOutcome::login_result, 1}, {434, RegisterOutcome::login_result, 1},
      {436, RegisterOutcome::login_result, 1}, {499, RegisterOutcome::login_result, 1},
      {500, RegisterOutcome::login_result, 5}, {599, RegisterOutcome::login_result, 5},
      {255, RegisterOutcome::timeout, 0},      {100, RegisterOutcome::exception, 1},
      {180, RegisterOutcome::exception, 1},    {202, RegisterOutcome::exception, 1},
      {302, RegisterOutcome::exception, 1},    {399, RegisterOutcome::exception, 1},
      {600, RegisterOutcome::exception, 1},    {0, RegisterOutcome::exception, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.status);
    const kv::engine::RegisterMapping got = kv::engine::map_register_status(row.status);
    EXPECT_EQ(got.outcome, row.outcome);
    // For a timeout the outcome alone matters, so the 0 in the 255 row is a filler and is not
    // compared.
    if (row.outcome != RegisterOutcome::timeout) {
      EXPECT_EQ(got.wparam, row.wparam);
    }
  }
}

}  // namespace
