// Contact requests that reach the contact over SIP: an accepted contact request goes on
// as a relation invitation, and an answer to one goes out before the server hears of
// it; sipp as registrar and as the contact, behind the relay.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kestrivox/service_dm.h"
#include "kestrivox/ui_events.h"
#include "support/engine_rig.h"
#include "tests/engine/engine_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::DmRequest;
using kv::test::SeenEvent;
using kv::test::SipRelay;

class ContactRelation : public kv::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    rig = std::make_unique<kv::test::EngineRig>(kv::engine::engine_settings().sip_port);
    serviceEngineDmStart("127.0.0.1", rig->centre.port());
    serviceEngineStart();
  }
  void TearDown() override {
    EngineTest::TearDown();
    rig.reset();
  }
  // The MESSAGE requests the engine sent, restored, waiting (bounded) for n of them;
  // a retransmission counts once.
  std::vector<std::string> messages(std::size_t n) {
    std::vector<std::string> found;
    rig->relay.wait_for(20s, [&](const std::vector<SipRelay::Record>& records) {
      found.clear();
      std::set<std::string> calls;
      for (const SipRelay::Record& r : records) {
        if (r.from != SipRelay::From::stack || r.text.rfind("MESSAGE ", 0) != 0) continue;
        const std::size_t at = r.text.find("\r\nCall-ID: ");
        const std::string call = r.text.substr(at, r.text.find("\r\n", at + 2) - at);
        if (calls.insert(call).second) found.push_back(r.text);
      }
      return found.size() >= n;
    });
    return found;
  }
  std::vector<DmRequest> asked(const std::string& code) {
    std::vector<DmRequest> found;
    for (const DmRequest& r : rig->server.requests()) {
      if (r.code == code) found.push_back(r);
    }
    return found;
  }
  // Waits (bounded) for a request of `code` at the server, among the poller's.
  bool wait_asked(const std::string& code) {
    for (std::size_t total = rig->server.requests().size();; ++total) {
      if (!asked(code).empty()) return true;
      if (!rig->server.wait_requests(total + 1)) return false;
    }
  }
  std::unique_ptr<kv::test::EngineRig> rig;
};

TEST_F(ContactRelation, AnAddedContactIsInvitedAndAnAnswerGoesOutFirst) {
  rig->start_registrar("registrar_relation.xml", "-m 3");
  ASSERT_GE(service_login(), 1);
  SeenEvent login;
  ASSERT_TRUE(sink.wait(EVENT_LOGIN_RESULT, &login));
  ASSERT_EQ(login.wParam, 0);

  EXPECT_EQ(service_Contact_Add("c5", "n5", "hello c5", "p5"), -1);
  const std::vector<std::string> invite = messages(1);
  ASSERT_EQ(invite.size(), 1u);
  ASSERT_EQ(asked("0021").size(), 1u) << "the server accepted the request first";
  EXPECT_EQ(asked("0021")[0].child("contact_vexoid"), "c5");
  EXPECT_NE(invite[0].find("<type>RELATION_INVITE</type>"), std::string::npos) << invite[0];
  EXPECT_NE(invite[0].find("<content>hello c5</content>"), std::string::npos);
  EXPECT_NE(invite[0].find("<photo>p5</photo>"), std::string::npos);
  EXPECT_NE(invite[0].find("\r\nTo: \"n5\" <sip:c5@poc.test>"), std::string::npos)
      << "the contact by its name and id";

  EXPECT_EQ(service_Contact_AddConfirm("c6", "n6", 1), -1);
  const std::vector<std::string> answer = messages(2);
  ASSERT_EQ(answer.size(), 2u);
  EXPECT_NE(answer[1].find("<type>RELATION_ACCEPT</type>"), std::string::npos) << answer[1];
  ASSERT_TRUE(wait_asked("0022"));
  ASSERT_EQ(asked("0022").size(), 1u);
  EXPECT_EQ(asked("0022")[0].child("result"), "1");

  const std::size_t before = sink.count();
  EXPECT_EQ(service_logout(), 0);
  ASSERT_TRUE(sink.wait(EVENT_LOGOUT_RESULT, nullptr, 20s, before));
  const kv::test::SippRun sipp = rig->registrar_result();
  EXPECT_EQ(sipp.exit_code, 0) << sipp.output;
}

}  // namespace
