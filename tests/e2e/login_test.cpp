// Logging in end to end: the engine against the rig's data-management centre and
// server and sipp as registrar behind the relay.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "kestrivox/service_dm.h"
#include "kestrivox/ui_events.h"
#include "sip/poc_configuration.h"
#include "tests/e2e/rig_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::dm_response;
using kv::test::DmAnswer;
using kv::test::DmRequest;
using kv::test::SeenEvent;
using kv::test::SipRelay;

// Finds the first header of exactly this spelling and returns its value up to the line end. The
// leading line break in the search keeps the name from matching inside another line. The 4 covers
// that break plus the colon and space: for Expires the value begins 11 characters after the match.
std::string header(const std::string& message, const std::string& name) {
  const std::size_t at = message.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "<absent>";
  const std::size_t begin = at + name.size() + 4;
  return message.substr(begin, message.find("\r\n", begin) - begin);
}

class Login : public kv::test::RigTest {
 protected:
  // Counts in a snapshot, so events that arrive later are not included.
  std::size_t count(int code) const {
    const auto all = sink.events();
    return static_cast<std::size_t>(std::count_if(
        all.begin(), all.end(), [code](const SeenEvent& e) { return e.code == code; }));
  }
  // What the test saw, for a failure message.
  std::string dump() {
    std::string text = "events:";
    for (const SeenEvent& e : sink.events()) {
      text += " 0x" + std::to_string(e.code) + "/" + std::to_string(e.wParam);
    }
    text += "\nfrom the engine:\n";
    // Cuts each recorded message to 400 characters to keep the failure text readable.
    for (const auto& r : rig->relay.records()) text += r.text.substr(0, 400) + "\n";
    return text + rig->registrar_state();
  }
};

TEST_F(Login, TheFirstLoginAsksTheCentreTheSecondRegistersAtOnce) {
  rig->start_registrar("registrar_login.xml");
  ASSERT_GE(service_login(), 1);
  SeenEvent cfg;
  ASSERT_TRUE(sink.wait(EVENT_SERVER_CFG_GET, &cfg));
  const std::string port = std::to_string(rig->server.port());
  // The SIP address handed out is the relay's port, not sipp's. That is what brings the engine's
  // SIP through the relay, where registers() can find it.
  EXPECT_EQ(cfg.line, "sip=127.0.0.1:" + std::to_string(rig->relay.stack_facing_port()) +
                          " dm=127.0.0.1:" + port + " mdsc=127.0.0.1:" +
                          std::to_string(rig->media.port()) + " sms=+8613800138000");
  SeenEvent login;
  ASSERT_TRUE(sink.wait(EVENT_LOGIN_RESULT, &login));
  EXPECT_EQ(login.wParam, 0);
  const auto asked = rig->centre.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].code, "0009");
  EXPECT_EQ(asked[0].child("vexoid"), kv::test::kEngineUser);
  const auto registers = rig->registers();
  ASSERT_FALSE(registers.empty());
  // The User-Agent is built from the data-management address of the configuration just received,
  // so it proves that the values reached the SIP side before the first REGISTER.
  EXPECT_EQ(header(registers[0], "User-Agent"), "DM=127.0.0.1:" + port + ";");
  EXPECT_STREQ(servicePocSetting()->sip_server_ip, "127.0.0.1");
  EXPECT_EQ(servicePocSetting()->xdm_server_port, rig->server.port());
  EXPECT_STREQ(service_sms_center(), "+8613800138000");
  // The registration starts the contact-notification poller: "0006" at the server.
  ASSERT_TRUE(rig->server.wait_requests(1));
  EXPECT_EQ(rig->server.requests()[0].code, "0006");
  EXPECT_EQ(rig->centre.requests().size(), 1u) << "the poller asks the server, not the centre";

  // Taken before the logout so that the wait looks only at events raised from here on.
  const std::size_t before = sink.count();
  EXPECT_EQ(service_logout(), 0);
  SeenEvent logout;
  ASSERT_TRUE(sink.wait(EVENT_LOGOUT_RESULT, &logout, 20s, before));
  EXPECT_EQ(logout.wParam, 0);
  // The first REGISTER is the login's. The second removes the registration, which SIP expresses as
  // an expiry of 0.
  const auto removal = rig->wait_registers(2, 5s);
  ASSERT_EQ(removal.size(), 2u);
  EXPECT_EQ(header(removal[1], "Expires"), "0");
  // Collects the finished run before another registrar is started on the same rig.
  EXPECT_EQ(rig->registrar_result().exit_code, 0);

  rig->start_registrar_answering(200);
  const std::size_t second = sink.count();
  EXPECT_EQ(service_login(), 0) << "REGISTER at once";
  ASSERT_TRUE(sink.wait(EVENT_LOGIN_RESULT, &login, 20s, second));
  EXPECT_EQ(login.wParam, 0);
  // Both totals still stand at 1 from the first login, so the second one used the stored
  // configuration and did not ask again.
  EXPECT_EQ(count(EVENT_SERVER_CFG_GET), 1u);
  EXPECT_EQ(rig->centre.requests().size(), 1u);
}

TEST_F(Login, StartLoginAndStopThreeTimes) {
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    rig->start_registrar_answering(200);
    const std::size_t before = sink.count();
    // The first round has to ask the centre and gives at least 1, while later rounds register at
    // once and give 0; the check allows both.
    EXPECT_GE(service_login(), 0);
    SeenEvent login;
    ASSERT_TRUE(sink.wait(EVENT_LOGIN_RESULT, &login, 20s, before)) << dump();
    EXPECT_EQ(login.wParam, 0);
    EXPECT_EQ(rig->registrar_result().exit_code, 0);
    // Stops without a logout, so the stop itself has to clear the logged-in state.
    serviceEngineStop();
    EXPECT_EQ(kv::engine::g_logged_in.load(), 0) << "stop clears the logged-in flag";
    serviceEngineStart();
    // The account takes the proxy of the last server configuration.
    const t_poc_configuration cfg = PoC_configuration_get();
    // Read after the restart and before the next login, so the proxy can only come from the
    // configuration kept from earlier.
    EXPECT_STREQ(cfg.server.proxy_ip, "127.0.0.1");
    EXPECT_EQ(cfg.server.proxy_port, rig->relay.stack_facing_port());
  }
  EXPECT_EQ(rig->centre.requests().size(), 1u) << "the configuration is kept across runs";
}

// The REGISTER result table, one sipp answer per status.
struct StatusCase {
  int status;
  int event;
  int wparam;
};

// Builds on Login to reuse its count and dump helpers for every row of the table.
class LoginStatus : public Login, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(LoginStatus, TheRegistrarsAnswerBecomesItsEvent) {
  const StatusCase c = GetParam();
  rig->start_registrar_answering(c.status);
  ASSERT_GE(service_login(), 1);
  SeenEvent seen;
  ASSERT_TRUE(sink.wait(c.event, &seen)) << dump();
  EXPECT_EQ(seen.wParam, c.wparam);
  // The two kinds of event are added up so that an answer raises exactly one of them. A 302, for
  // example, must give the SIP exception and no login result beside it.
  EXPECT_EQ(count(EVENT_LOGIN_RESULT) + count(EVENT_SIP_EXCEPTION), 1u);
}

// 431, 432, 433 and 435 have results of their own, and the other 4xx rows share 1. The 5xx rows
// give 5, while 302 and 600 do not count as login results and raise the SIP exception.
INSTANTIATE_TEST_SUITE_P(
    Statuses, LoginStatus,
    ::testing::Values(
        StatusCase{200, EVENT_LOGIN_RESULT, 0}, StatusCase{431, EVENT_LOGIN_RESULT, 2},
        StatusCase{432, EVENT_LOGIN_RESULT, 3}, StatusCase{433, EVENT_LOGIN_RESULT, 4},
        StatusCase{435, EVENT_LOGIN_RESULT, 4}, StatusCase{400, EVENT_LOGIN_RESULT, 1},
        StatusCase{430, EVENT_LOGIN_RESULT, 1}, StatusCase{434, EVENT_LOGIN_RESULT, 1},
        StatusCase{499, EVENT_LOGIN_RESULT, 1}, StatusCase{500, EVENT_LOGIN_RESULT, 5},
        StatusCase{503, EVENT_LOGIN_RESULT, 5}, StatusCase{302, EVENT_SIP_EXCEPTION, 1},
        // The SIP layer reports every 2xx to REGISTER as its success, 200.
        StatusCase{202, EVENT_LOGIN_RESULT, 0}, StatusCase{600, EVENT_SIP_EXCEPTION, 1}),
    [](const ::testing::TestParamInfo<StatusCase>& p) {
      // The status makes each test name unique, as in Status431, and keeps it to the letters and
      // digits that gtest accepts.
      return "Status" + std::to_string(p.param.status);
    });

// Configurations that must not be used: each raises 0x720 with 5, stores nothing and
// sends no REGISTER.
TEST_F(Login, AFailedConfigurationRaisesFiveAndRegistersNothing) {
  // One case below gets no answer from the centre and must run into a timeout; the scale shortens
  // that wait.
  kv::clock::set_time_scale(20);
  // Takes the rig's valid configuration and replaces the one element named, so a refusal can only
  // be due to that value. A name that matches nothing would leave the configuration valid.
  auto with = [this](const std::string& name, const std::string& value) {
    auto elements = rig->server_cfg();
    for (auto& e : elements) {
      if (e.first == name) e.second = value;
    }
    return DmAnswer::response("0200", dm_response(elements));
  };
  // Each case breaks one rule. The 0500 answer has valid contents, so its status alone must refuse
  // it. 70000 is above the highest port, 65535, and the long SIP address has 16 characters. The
  // line break matters because the data-management address goes into the User-Agent, where it
  // would begin a header of its own.
  const struct {
    const char* name;
    DmAnswer answer;
  } cases[] = {
      {"status 0500", DmAnswer::response("0500", dm_response(rig->server_cfg()))},
      {"silent centre", DmAnswer::of(DmAnswer::Kind::silence)},
      {"SIP port 0", with("sip_port", "0")},
      {"data-management port 70000", with("dm_port", "70000")},
      {"SIP address over 15 characters", with("sip_ip", "127.000.000.0001")},
      {"CR LF in the data-management address", with("dm_ip", "127.0.0.1\r\nX: y")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DmAnswer answer = c.answer;
    // The script holds its own copy of the answer, as the server may call it at any time until the
    // next script is set.
    rig->centre.set_script([answer](const DmRequest&) { return answer; });
    const std::size_t before = sink.count();
    // Still at least 1 in every round: a refused configuration is not kept, so each login asks the
    // centre afresh.
    ASSERT_GE(service_login(), 1);
    SeenEvent seen;
    ASSERT_TRUE(sink.wait(EVENT_LOGIN_RESULT, &seen, 20s, before));
    EXPECT_EQ(seen.wParam, 5);
    EXPECT_EQ(count(EVENT_SERVER_CFG_GET), 0u);
    // The address and the port are still at their empty values, so even the valid elements of a
    // refused configuration were not stored.
    EXPECT_STREQ(servicePocSetting()->sip_server_ip, "");
    EXPECT_EQ(servicePocSetting()->xdm_server_port, 0);
  }
  // Checked once after all the cases, since the relay's records cover the whole test.
  EXPECT_TRUE(rig->registers().empty());
}

TEST_F(Login, TheUserAgentIsCutTo31Characters) {
  rig->start_registrar_answering(200);
  auto elements = rig->server_cfg();
  for (auto& e : elements) {
    if (e.first == "dm_ip") e.second = "dm-server.example-operator.net";
  }
  rig->centre.set_script(
      [elements](const DmRequest&) { return DmAnswer::response("0200", dm_response(elements)); });
  ASSERT_GE(service_login(), 1);
  ASSERT_TRUE(sink.wait(EVENT_LOGIN_RESULT));
  const auto registers = rig->registers();
  ASSERT_FALSE(registers.empty());
  const std::string full =
      "DM=dm-server.example-operator.net:" + std::to_string(rig->server.port()) + ";";
  // The host name has 30 characters, which makes 33 with the DM= before it. The cut at 31
  // therefore drops its last two characters together with the port and the semicolon.
  EXPECT_EQ(header(registers[0], "User-Agent"), full.substr(0, 31));
}

// An un-REGISTER that gets no answer ends the logout as a failed one (0x721/-1); it does
// not count as a missing REGISTER answer.
TEST_F(Login, ASilentRegistrarAtLogoutGivesAFailedLogout) {
  kv::clock::set_time_scale(20);
  rig->start_registrar("registrar_login.xml");
  ASSERT_GE(service_login(), 1);
  ASSERT_TRUE(sink.wait(EVENT_LOGIN_RESULT));
  // Discards what sipp sends from now on, so its answers to the removal do not reach the engine.
  // It comes after the login result because the login needs its answers.
  rig->relay.drop_next_from_peer(1000);
  {
    std::lock_guard lock(kv::engine::facade_lock());
    // Sets the countdown to its last step under the facade lock, since the engine shares this
    // state with its own threads. The last check of the test then expects that no SIP exception
    // comes of it.
    kv::engine::facade_state().sip_countdown = 1;
  }
  const std::size_t before = sink.count();
  EXPECT_EQ(service_logout(), 0);
  SeenEvent logout;
  ASSERT_TRUE(sink.wait(EVENT_LOGOUT_RESULT, &logout, 20s, before)) << dump();
  EXPECT_EQ(logout.wParam, -1);
  // Waits 500 ms for an event that must not come, and searches from before the logout so that one
  // raised along with the logout result is found too.
  EXPECT_FALSE(sink.wait(EVENT_SIP_EXCEPTION, nullptr, 500ms, before));
}

// Stop, logout and data-management stop from the 0x720 callback on the SIP stack's
// thread: SIP_SDK_destroy there would refuse, and dm_stop would wait for nothing.
TEST_F(Login, LifeCycleCallsFromTheLoginCallbackComplete) {
  rig->start_registrar_answering(200);
  sink.on_event([](int code, int, std::intptr_t) {
    // Reacts to the login result alone, so events raised by the three calls below do not start
    // them again.
    if (code != EVENT_LOGIN_RESULT) return;
    service_logout();
    serviceEngineStop();
    serviceEngineDmStop();
  });
  ASSERT_GE(service_login(), 1);
  ASSERT_TRUE(sink.wait(EVENT_LOGIN_RESULT));
  serviceEngineStart();  // joins what the callback handed over, then starts again
  // Only the engine was started again, so it reports running while data management stays stopped
  // from the callback.
  EXPECT_EQ(serviceEngineState(), 1);
  EXPECT_EQ(serviceDmState(), 0);
  EXPECT_EQ(serviceStatusCheck(), 1);
}

// ---- contacts over SIP: an accepted contact request goes on as a relation invitation,
// and an answer to one goes out before the server hears of it; sipp is the registrar
// and the contacts.

// The MESSAGE requests the engine sent, restored, waiting (bounded) for n of them;
// a retransmission counts once.
std::vector<std::string> relation_messages(kv::test::EngineRig& rig, std::size_t n) {
  std::vector<std::string> found;
  // The condition is evaluated anew over all the records, so the list is emptied each time. If the
  // time runs out, fewer than n messages come back, which is why callers check the size.
  rig.relay.wait_for(20s, [&](const std::vector<SipRelay::Record>& records) {
    found.clear();
    std::set<std::string> calls;
    for (const SipRelay::Record& r : records) {
      if (r.from != SipRelay::From::stack || r.text.rfind("MESSAGE ", 0) != 0) continue;
      const std::size_t at = r.text.find("\r\nCall-ID: ");
      // The match begins with a line break, so the search for the end of the line starts two
      // characters later; otherwise it would find that same break and give an empty key. A
      // retransmission repeats the Call-ID and is not inserted twice.
      const std::string call = r.text.substr(at, r.text.find("\r\n", at + 2) - at);
      if (calls.insert(call).second) found.push_back(r.text);
    }
    return found.size() >= n;
  });
  return found;
}

std::vector<DmRequest> asked(kv::test::EngineRig& rig, const std::string& code) {
  std::vector<DmRequest> found;
  for (const DmRequest& r : rig.server.requests()) {
    if (r.code == code) found.push_back(r);
  }
  return found;
}

// Waits (bounded) for a request of `code` at the server, among the poller's.
bool wait_asked(kv::test::EngineRig& rig, const std::string& code) {
  // The contact poller also sends requests, so one more arrival need not be the wanted one. Each
  // round looks through all requests and then waits for the total to grow by one. If a request
  // slips in between, the next wait is already satisfied and none is missed.
  for (std::size_t total = rig.server.requests().size();; ++total) {
    if (!asked(rig, code).empty()) return true;
    if (!rig.server.wait_requests(total + 1)) return false;
  }
}

TEST_F(Login, AnAddedContactIsInvitedAndAnAnswerToOneGoesOutFirst) {
  rig->start_registrar("registrar_relation.xml", "-m 3");
  ASSERT_GE(service_login(), 1);
  SeenEvent login;
  ASSERT_TRUE(sink.wait(EVENT_LOGIN_RESULT, &login));
  ASSERT_EQ(login.wParam, 0);

  // The expected -1 does not mean that nothing was sent: the request is found at the server and
  // the invitation at the relay.
  EXPECT_EQ(service_Contact_Add("c5", "n5", "hello c5", "p5"), -1);
  const std::vector<std::string> invite = relation_messages(*rig, 1);
  ASSERT_EQ(invite.size(), 1u);
  // Needs no wait: the invitation has been seen, and it may go out only after the server accepted
  // the request.
  ASSERT_EQ(asked(*rig, "0021").size(), 1u) << "the server accepted the request first";
  EXPECT_EQ(asked(*rig, "0021")[0].child("contact_vexoid"), "c5");
  EXPECT_NE(invite[0].find("<type>RELATION_INVITE</type>"), std::string::npos) << invite[0];
  EXPECT_NE(invite[0].find("<content>hello c5</content>"), std::string::npos);
  EXPECT_NE(invite[0].find("<photo>p5</photo>"), std::string::npos);
  EXPECT_NE(invite[0].find("\r\nTo: \"n5\" <sip:c5@poc.test>"), std::string::npos)
      << "the contact by its name and id";

  EXPECT_EQ(service_Contact_AddConfirm("c6", "n6", 1), -1);
  // Asks for two because the records still hold the invitation; the answer is the second entry.
  const std::vector<std::string> answer = relation_messages(*rig, 2);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_NE(answer[1].find("<type>RELATION_ACCEPT</type>"), std::string::npos) << answer[1];
  // Here the order is reversed: the answer goes out over SIP first, so the server may not have
  // heard of it yet and has to be waited for.
  ASSERT_TRUE(wait_asked(*rig, "0022"));
  ASSERT_EQ(asked(*rig, "0022").size(), 1u);
  EXPECT_EQ(asked(*rig, "0022")[0].child("result"), "1");

  const std::size_t before = sink.count();
  EXPECT_EQ(service_logout(), 0);
  ASSERT_TRUE(sink.wait(EVENT_LOGOUT_RESULT, nullptr, 20s, before));
  // Read after the logout has ended, so that the removal is part of the sipp run being judged.
  const kv::test::SippRun sipp = rig->registrar_result();
  EXPECT_EQ(sipp.exit_code, 0) << sipp.output;
}

}  // namespace
