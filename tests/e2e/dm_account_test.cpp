// Account results that reach the SIP side, end to end: the engine logged in through the
// rig, its user-information and password answers coming from the rig's data-management
// server, and sipp judging the credentials of the next REGISTER.
#include <gtest/gtest.h>

#include <string>

#include "kestrivox/kestrivox.h"
#include "sip/poc_configuration.h"
#include "support/engine_rig.h"
#include "support/openssl_md5.h"
#include "tests/engine/engine_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::dm_response;
using kv::test::DmAnswer;
using kv::test::DmRequest;
using kv::test::SeenEvent;

constexpr char kNewPassword[] = "fresh-pw-7";
constexpr char kDisplayName[] = "Dana";

std::string header(const std::string& message, const std::string& name) {
  const std::size_t at = message.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<absent>";
  const std::size_t begin = at + name.size() + 4;
  return message.substr(begin, message.find("\r\n", begin) - begin);
}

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

class DmAccount : public kv::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    rig = std::make_unique<kv::test::EngineRig>(kv::engine::engine_settings().sip_port);
    // The user's profile names the logged-in account; a password change is accepted.
    rig->server.set_script([](const DmRequest& r) {
      if (r.code == "0010") {
        return DmAnswer::response("0200", dm_response({{"vexoid", kv::test::kEngineUser},
                                                       {"displayname", kDisplayName}}));
      }
      return DmAnswer::response("0200", dm_response({}));
    });
    serviceEngineDmStart("127.0.0.1", rig->centre.port());
    serviceEngineStart();
  }
  void TearDown() override {
    EngineTest::TearDown();
    rig.reset();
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
  std::unique_ptr<kv::test::EngineRig> rig;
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
  const std::string credentials = header(registers[2], "Authorization");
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

}  // namespace
