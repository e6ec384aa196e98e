// Account results that reach the SIP side, end to end: the engine logged in through the
// rig, its user-information and password answers coming from the rig's data-management
// server, and sipp judging the credentials of the next REGISTER.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dm/dm_chatroom.h"
#include "dm/dm_http.h"
#include "dm/dm_userinfo.h"
#include "engine/service_state.h"
#include "kestrivox/kestrivox.h"
#include "sip/poc_configuration.h"
#include "support/openssl_md5.h"
#include "support/sip_wire.h"
#include "tests/e2e/rig_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::dm_response;
using kv::test::DmAnswer;
using kv::test::DmRequest;
using kv::test::SeenEvent;

constexpr char kNewPassword[] = "fresh-pw-7";
constexpr char kDisplayName[] = "Dana";

// A parameter of a credentials header without its quotes; "<absent>" when absent.
std::string param(const std::string& credentials, const std::string& name) {
  std::size_t at = credentials.find(name + "=");
  if (at == std::string::npos) return "<absent>";
  at += name.size() + 1;
  if (credentials[at] == '"') {
    return credentials.substr(at + 1, credentials.find('"', at + 1) - at - 1);
  }
  return credentials.substr(at, credentials.find_first_of(", \r", at) - at);
}

class DmAccount : public kv::test::RigTest {
 protected:
  void SetUp() override {
    RigTest::SetUp();
    // The user's profile names the logged-in account; a password change is accepted.
    rig->server.set_script([](const DmRequest& r) {
      if (r.code == "0010") {
        return DmAnswer::response("0200", dm_response({{"vexoid", kv::test::kEngineUser},
                                                       {"displayname", kDisplayName}}));
      }
      return DmAnswer::response("0200", dm_response({}));
    });
  }
  void login() {
    const std::size_t from = sink.count();
    ASSERT_GE(service_login(), 0);
    SeenEvent seen;
    ASSERT_TRUE(sink.wait(EVENT_LOGIN_RESULT, &seen, 20s, from));
    ASSERT_EQ(seen.wParam, 0);
  }
  void expect_result(int event, const std::function<int()>& call) {
    const std::size_t from = sink.count();
    EXPECT_GT(call(), 0);
    SeenEvent seen;
    ASSERT_TRUE(sink.wait(event, &seen, 20s, from));
    EXPECT_EQ(seen.wParam, 0);
  }
};

TEST_F(DmAccount, TheNewPasswordAnswersTheNextChallenge) {
  const std::string auth_user = kv::test::kEngineUser;
  rig->start_registrar("registrar_new_password.xml", std::string("-key password ") + kNewPassword +
                                                         " -key authuser " + auth_user);
  login();
  // The profile's display name makes the SIP user part the facade keeps; the password
  // answer then changes it.
  expect_result(EVENT_USERINFO_GET, [] { return service_UserInfo_Get("0"); });
  EXPECT_STREQ(PoC_configuration_get().user.displayname, kDisplayName);
  expect_result(EVENT_USERINFO_SET_PASSWORD, [] {
    return service_UserInfo_SetPassword(kv::test::kEngineUser, kv::test::kEnginePassword,
                                        kNewPassword);
  });
  EXPECT_STREQ(servicePocSetting()->user_pwd, kNewPassword);

  const std::size_t from = sink.count();
  EXPECT_EQ(service_logout(), 0);
  SeenEvent logout;
  ASSERT_TRUE(sink.wait(EVENT_LOGOUT_RESULT, &logout, 20s, from));
  EXPECT_EQ(logout.wParam, 0) << "sipp refused the Digest";
  const kv::test::SippRun sipp = rig->registrar_result();
  EXPECT_EQ(sipp.exit_code, 0) << sipp.output;

  // The challenged removal, judged once more here from its own text.
  const auto registers = rig->wait_registers(3, 5s);
  ASSERT_EQ(registers.size(), 3u);
  const std::string credentials = kv::test::sip_header_line(registers[2], "Authorization");
  ASSERT_EQ(param(credentials, "nonce"), "5e1f0a");
  const std::string uri = param(credentials, "uri");
  const auto response = [&](const std::string& password) {
    const std::string ha1 = kv::test::openssl_md5_hex(auth_user + ":poc.test:" + password);
    const std::string ha2 = kv::test::openssl_md5_hex("REGISTER:" + uri);
    return kv::test::openssl_md5_hex(ha1 + ":5e1f0a:" + ha2);
  };
  EXPECT_EQ(param(credentials, "username"), auth_user);
  EXPECT_EQ(param(credentials, "response"), response(kNewPassword));
  EXPECT_NE(param(credentials, "response"), response(kv::test::kEnginePassword));
}

// The display name renames the SIP account only while the engine runs.
TEST_F(DmAccount, ADisplayNameWhileTheEngineIsStoppedLeavesTheSipAccountAlone) {
  rig->start_registrar_answering(200);
  login();
  const t_poc_user_cfg before = PoC_configuration_get().user;
  ASSERT_STRNE(before.displayname, kDisplayName);
  std::strcpy(servicePocSetting()->user_name, "kept");
  serviceEngineStop();
  expect_result(EVENT_USERINFO_GET, [] { return service_UserInfo_Get("0"); });
  const t_poc_user_cfg stopped = PoC_configuration_get().user;
  EXPECT_STREQ(stopped.displayname, before.displayname);
  EXPECT_STREQ(stopped.username, before.username);
  EXPECT_STREQ(stopped.password, before.password);
  EXPECT_STREQ(servicePocSetting()->user_name, "kept");

  serviceEngineStart();
  expect_result(EVENT_USERINFO_GET, [] { return service_UserInfo_Get("0"); });
  EXPECT_STREQ(PoC_configuration_get().user.displayname, kDisplayName);
  EXPECT_STREQ(PoC_configuration_get().user.username, kv::test::kEngineUser);
  EXPECT_STREQ(servicePocSetting()->user_name, kDisplayName);
}

// Results of several slots at once while the user logs out: the account, the SIP user
// part and the gates are shared only through the facade lock and atomic flags, and each
// kept part is one whole result, never two half-filled ones.
TEST_F(DmAccount, ResultsOfSeveralSlotsAtOnceDuringLogout) {
  rig->start_registrar("registrar_login.xml");
  login();
  struct Account {
    char vexoid[8];
    char password[8];
    char name[8];
  };
  Account accounts[2] = {{"va", "pa", "Anne"}, {"vb", "pb", "Bert"}};
  t_dm_userinfo users[2] = {};
  for (int i = 0; i < 2; ++i) {
    users[i].vexoid = accounts[i].vexoid;
    users[i].password = accounts[i].password;
    users[i].displayname = accounts[i].name;
  }
  t_dm_chatroom_info room{};
  std::strcpy(room.room_id, "R1");
  t_dm_http_task task{};
  task.isUpload = 1;
  t_dm_callbacks h{};
  {
    std::lock_guard lock(kv::engine::facade_lock());
    h = kv::engine::facade_state().dm_handlers;
  }
  const t_dm_error ok{0, 0, nullptr};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load() && i < 2000; ++i) {
        switch (t) {
          case 0:
          case 1:
            h.On_UserInfoRegister(ok, &users[t]);
            break;
          case 2:
            h.On_UserInfoGet(ok, &users[i % 2]);
            break;
          case 3:
            h.On_UserInfoSetPassword(ok, accounts[i % 2].password);
            break;
          case 4:
            h.On_ChatRoomExit(ok, "R1");
            h.On_ChatRoomPrivateSetting(ok, &room);
            break;
          default:
            h.On_ImageTransfer(ok, &task);
            h.On_UserInfoGetVexoid(ok, accounts[i % 2].vexoid);
        }
      }
    });
  }
  const std::size_t from = sink.count();
  EXPECT_EQ(service_logout(), 0);
  EXPECT_TRUE(sink.wait(EVENT_LOGOUT_RESULT, nullptr, 20s, from));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(kv::engine::g_logged_in.load(), 0);

  const t_poc_user_cfg user = PoC_configuration_get().user;
  const std::string pair = std::string(user.username) + "/" + user.displayname;
  EXPECT_TRUE(pair == "va/Anne" || pair == "vb/Bert") << pair;
  const std::string password = user.password;
  EXPECT_TRUE(password == "pa" || password == "pb") << password;
}

}  // namespace
