// One-to-one messages end to end: the engine logged in through the rig, sipp behind the
// relay answering the MESSAGEs it sends and sending it one of every type.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "kestrivox/ui_events.h"
#include "support/engine_rig.h"
#include "support/message_records.h"
#include "tests/engine/engine_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::describe;
using kv::test::MessageFields;
using kv::test::SeenMessage;

constexpr char kOwnId[] = "123";
// The code of a one-to-one session between 123 and 45.
constexpr char kCode45[] = "00000001450000000023";

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
    text.replace(at, what.size(), with);
    at += with.size();
  }
  return text;
}

class MessagesE2e : public kv::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    std::strcpy(servicePocSetting()->user_id, kOwnId);
    rig = std::make_unique<kv::test::EngineRig>(kv::engine::engine_settings().sip_port);
    serviceEngineDmStart("127.0.0.1", rig->centre.port());
    serviceEngineStart();
    rig->start_registrar_answering(200);
    ASSERT_GE(service_login(), 0);
    kv::test::SeenEvent login;
    ASSERT_TRUE(sink.wait(EVENT_LOGIN_RESULT, &login));
    ASSERT_EQ(login.wParam, 0);
    ASSERT_EQ(rig->registrar_result().exit_code, 0);
    char pattern[] = "/tmp/kv-im-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    scratch = pattern;
  }
  void TearDown() override {
    EngineTest::TearDown();
    rig.reset();
    if (!scratch.empty()) std::filesystem::remove_all(scratch);
  }
  // Runs sipp with the answer scenario, its placeholders written in.
  void answer_with(int status, const char* type) {
    std::ifstream in(std::string(KV_SOURCE_DIR) + "/tests/support/scenarios/message_answer.xml");
    std::stringstream text;
    text << in.rdbuf();
    const std::string path = scratch + "/answer_" + std::to_string(status) + ".xml";
    std::ofstream(path) << replaced(replaced(text.str(), "ANSWER_STATUS", std::to_string(status)),
                                    "BODY_TYPE", type);
    rig->start_registrar(path);
  }
  std::string relayed() {
    std::string text;
    for (const auto& r : rig->relay.records()) text += r.text.substr(0, 600) + "\n----\n";
    return text;
  }
  // The Call-ID header of the last MESSAGE the engine sent, as the relay saw it.
  std::string last_call_id() {
    std::string id;
    for (const auto& r : rig->relay.records()) {
      if (r.from != kv::test::SipRelay::From::stack || r.text.rfind("MESSAGE ", 0) != 0) continue;
      const std::size_t at = r.text.find("\r\nCall-ID: ");
      if (at != std::string::npos)
        id = r.text.substr(at + 11, r.text.find("\r\n", at + 2) - at - 11);
    }
    return id;
  }

  std::unique_ptr<kv::test::EngineRig> rig;
  kv::test::MessageLog log{sink};
  std::string scratch;
};

// Each answer, as the user interface learns it: one result per message, with the
// Call-ID the send handed back and the session code of the peer.
TEST_F(MessagesE2e, AnswersBecomeTheirSentResults) {
  const struct {
    const char* name;
    int kind;
    const char* type;  // the body's type at sipp
    int status;        // 0: the scenario of its own
    const char* scenario;
    int wparam;
    int result;
  } cases[] = {
      {"200", 1, "MESSAGE", 200, nullptr, 0, 0},
      {"202", 4, "ACTION", 202, nullptr, 0, 1},
      {"486", 5, "PICTURE", 486, nullptr, -1, 5},
      {"100 then 200", 1, "MESSAGE", 0, "message_trying_then_ok.xml", 0, 0},
      {"no answer", 1, "MESSAGE", 0, "message_silent.xml", -1, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.take();
    if (c.scenario != nullptr) {
      rig->start_registrar(c.scenario);
    } else {
      answer_with(c.status, c.type);
    }
    // Timer F of 1.6 s for the unanswered one.
    kv::clock::set_time_scale(c.status == 0 ? 20 : 1);
    const char* message_id = nullptr;
    ASSERT_EQ(service_message_send_1to1(c.kind, &message_id, kCode45, "45", "hello 45"), 0);
    ASSERT_NE(message_id, nullptr);
    const std::string id = message_id;
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(log.wait(1)) << relayed() << rig->registrar_result().output;
    const kv::test::SippRun run = rig->registrar_result();
    EXPECT_EQ(run.exit_code, 0) << run.output;
    kv::clock::set_time_scale(1);
    EXPECT_EQ(last_call_id().rfind(id + "@", 0), 0u) << last_call_id();
    EXPECT_EQ(log.take(),
              (std::vector<SeenMessage>{
                  {EVENT_MESSAGE_SENT, c.wparam,
                   describe(MessageFields{nullptr, 0, nullptr, nullptr, nullptr, c.result,
                                          id.c_str(), kCode45, nullptr, nullptr})}}));
  }
}

// An alert travels as IPA and hands no id back; its answer is reported as any other.
TEST_F(MessagesE2e, AnAlertGoesOutAsIpa) {
  log.take();
  answer_with(200, "IPA");
  const char* message_id = nullptr;
  ASSERT_EQ(service_message_ipa(&message_id, kCode45, "45", "hello 45"), 0);
  EXPECT_EQ(message_id, nullptr);
  ASSERT_TRUE(log.wait(1)) << relayed();
  const kv::test::SippRun run = rig->registrar_result();
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const std::string wire_id = last_call_id();
  const std::string id = wire_id.substr(0, wire_id.find('@'));
  EXPECT_EQ(
      log.take(),
      (std::vector<SeenMessage>{{EVENT_MESSAGE_SENT, 0,
                                 describe(MessageFields{nullptr, 0, nullptr, nullptr, nullptr, 0,
                                                        id.c_str(), kCode45, nullptr, nullptr})}}));
}

// sipp sends one MESSAGE of every type, then one without a session code: each raises
// its event with its record, the channel application nothing.
TEST_F(MessagesE2e, EveryReceivedTypeRaisesItsEvent) {
  log.take();
  rig->start_registrar("message_types.xml",
                       "127.0.0.1:" + std::to_string(rig->relay.peer_facing_port()));
  const kv::test::SippRun run = rig->registrar_result();
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const auto record = [](const MessageFields& f) { return describe(f); };
  const std::vector<SeenMessage> want = {
      {EVENT_MESSAGE_RECEIVED, 0,
       record({"45", 1, "Bob", "p1", "hi & bye", 0, nullptr, "s1", "2026-12-27", "10:11:12"})},
      {EVENT_MESSAGE_IPA_RECEIVED, 0,
       record({"45", 3, "Bob", "p2", "look", 0, nullptr, "s2", "2026-12-27", "10:11:13"})},
      {EVENT_MESSAGE_RECEIVED, 0,
       record({"45", 5, "Bob", nullptr, "pic-3", 0, nullptr, "s3", "", ""})},
      {EVENT_MESSAGE_RECEIVED, 0,
       record({"45", 4, "Bob", nullptr, "wave", 0, nullptr, "s4", "", ""})},
      {EVENT_RELATION_INVITE, 0,
       record({"45", 0, "Bob", "p5", "be friends", 0, nullptr, nullptr, "2026-12-27", "10:11:15"})},
      {EVENT_RELATION_ANSWER, 0,
       record({"45", 0, "Bob", "p6", nullptr, 1, nullptr, nullptr, "2026-12-27", "10:11:16"})},
      {EVENT_RELATION_ANSWER, 0,
       record({"45", 0, "Bob", nullptr, nullptr, 0, nullptr, nullptr, "", ""})},
      {EVENT_SYSTEM_NOTICE_CHATROOM_BLACK, 0,
       record({nullptr, 0, nullptr, nullptr, "you are out", 0, "r9", nullptr, nullptr, nullptr})},
      {EVENT_NEWS_UPDATE, 0, "\"fresh news\""},
      {EVENT_MESSAGE_RECEIVED, 0,
       record({"45", 1, "Bob", nullptr, "no code", 0, nullptr, kCode45, "2026-12-27", "10:11:21"})},
  };
  // Each event is raised before its 200 leaves, so all are in once sipp is done.
  EXPECT_EQ(log.take(), want);
}

}  // namespace
