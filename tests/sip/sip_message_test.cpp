/*
 * Checks messages sent outside calls, both as text on the wire and as reports to the application.
 * MessageOut puts a plain UDP peer in the server's place, so a test reads each request the stack
 * sends and writes its own answers or requests. MessageSipp uses sipp behind a relay for whole
 * transactions, including timeouts and compressed input. In both, reports arrive through callbacks
 * into reports_, which the tests read under its lock.
 */
#include "sip/sip_message.h"

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dm/xml_operator.h"
#include "support/sip_relay.h"
#include "support/sip_sipp.h"
#include "tests/sip/sdk_fixture.h"
#include "tests/sip/stack_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::Reports;
using kv::test::SipRelay;

const std::string kScenarios = KV_SIP_SCENARIOS;

// Copies without a length check, so each text must fit its field together with the terminating
// NUL. An empty host is allowed; the stack then fills in its own domain, as the request lines
// below show.
t_sip_peer peer(const char* displayname, const char* username, const char* host) {
  t_sip_peer p{};
  std::strcpy(p.displayname, displayname);
  std::strcpy(p.username, username);
  std::strcpy(p.host, host);
  return p;
}

// The body of a SIP text: what follows the blank line.
std::string body_of(const std::string& text) {
  const std::size_t at = text.find("\r\n\r\n");
  return at == std::string::npos ? "" : text.substr(at + 4);
}

// The children of a "message" body as name=text, in order, read with libxml2
// directly.
std::vector<std::string> children_of(const std::string& body) {
  // The root's name becomes the first entry, so one vector comparison covers the root, the
  // children, their order and the absence of extra ones.
  std::vector<std::string> out;
  xmlDocPtr doc =
      xmlReadMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr, XML_PARSE_NONET);
  // A body that does not parse gives a marker entry, so the comparison fails with a readable
  // difference and no null document is touched.
  if (doc == nullptr) return {"<not XML>"};
  const xmlNode* root = xmlDocGetRootElement(doc);
  out.push_back(std::string("root=") + reinterpret_cast<const char*>(root->name));
  for (const xmlNode* n = root->children; n != nullptr; n = n->next) {
    // Skips the text nodes that line breaks and indentation between elements produce.
    if (n->type != XML_ELEMENT_NODE) continue;
    // The content is an allocated copy with entities resolved, so "1 &lt; 2" reads as "1 < 2". It
    // must be freed with xmlFree; an empty element gives an empty string and appears as "name=".
    xmlChar* text = xmlNodeGetContent(n);
    out.push_back(std::string(reinterpret_cast<const char*>(n->name)) + "=" +
                  reinterpret_cast<const char*>(text));
    xmlFree(text);
  }
  xmlFreeDoc(doc);
  return out;
}

class MessageOut : public kv::test::SdkTest {
 protected:
  // server_ is a member and so exists before SetUp runs, which is why its port can already go into
  // the configuration.
  void SetUp() override { start(kv::test::sdk_config(server_.port())); }
  kv::test::SipUdpPeer server_;  // the SIP server, as the Route names it
};

// What each sender puts on the wire and whether the Call-ID comes back.
TEST_F(MessageOut, EachWrapperSendsItsBodyAndOnlyTypes134GiveTheCallId) {
  using Send = std::function<int(t_sip_peer, char*, std::size_t)>;
  // Builds a sender for one message type. The lambda copies the pointers only, which is enough
  // because the texts passed in are string literals.
  const auto message = [](int type, const char* content, const char* code) -> Send {
    return [=](t_sip_peer to, char* id, std::size_t n) {
      return ui_to_session_ipa_message(type, to, content, id, n, code);
    };
  };
  // Each row lists the exact children expected in the body. The session code also appears as the
  // photo; the relation invite has no sessioncode element, and its last argument appears only as
  // the photo. The accept and the reject carry neither code nor content.
  const struct {
    const char* name;
    Send send;
    std::vector<std::string> children;
    bool call_id;
  } cases[] = {
      {"message",
       message(1, "1 < 2 & caf\xc3\xa9", "s1"),
       {"root=message", "vexoid=alice-id", "displayname=", "photo=s1", "type=MESSAGE",
        "sessioncode=s1", "content=1 < 2 & caf\xc3\xa9"},
       true},
      {"picture",
       message(3, "pic", "s2"),
       {"root=message", "vexoid=alice-id", "displayname=", "photo=s2", "type=PICTURE",
        "sessioncode=s2", "content=pic"},
       true},
      {"action",
       message(4, "act", "s3"),
       {"root=message", "vexoid=alice-id", "displayname=", "photo=s3", "type=ACTION",
        "sessioncode=s3", "content=act"},
       true},
      {"alert",
       [](t_sip_peer to, char*, std::size_t) { return ui_to_session_ipa_alert(to, "al", "s4"); },
       {"root=message", "vexoid=alice-id", "displayname=", "photo=s4", "type=IPA", "sessioncode=s4",
        "content=al"},
       false},
      {"relation invite",
       [](t_sip_peer to, char*, std::size_t) {
         return ui_to_session_ipa_relation_invite(to, "hi", "c5");
       },
       {"root=message", "vexoid=alice-id", "displayname=", "photo=c5", "type=RELATION_INVITE",
        "content=hi"},
       false},
      {"relation accept",
       [](t_sip_peer to, char*, std::size_t) { return ui_to_session_ipa_relation_accept(to); },
       {"root=message", "vexoid=alice-id", "displayname=", "photo=", "type=RELATION_ACCEPT"},
       false},
      {"relation reject",
       [](t_sip_peer to, char*, std::size_t) { return ui_to_session_ipa_relation_reject(to); },
       {"root=message", "vexoid=alice-id", "displayname=", "photo=", "type=RELATION_REJECT"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The marker text shows whether a send wrote to the buffer: for the senders that return no
    // Call-ID it must survive unchanged.
    char call_id[SIP_CALL_ID_SIZE] = "untouched";
    ASSERT_EQ(c.send(peer("", "bob", ""), call_id, sizeof call_id), 0);
    const std::string text = next_text(server_, 5s);
    ASSERT_EQ(text.rfind("MESSAGE sip:bob@kestrivox.test SIP/2.0\r\n", 0), 0u) << text;
    EXPECT_EQ(kv::test::sip_header_line(text, "To"), "To: <sip:bob@kestrivox.test>");
    EXPECT_EQ(
        kv::test::sip_header_line(text, "From").rfind("From: <sip:alice@kestrivox.test>;tag=", 0),
        0u);
    EXPECT_EQ(kv::test::sip_header_line(text, "Content-Type"), "Content-Type: application/xml");
    EXPECT_EQ(kv::test::sip_header_line(text, "Contact"),
              "Contact: <sip:alice@127.0.0.1:" + std::to_string(port_) + ">");
    EXPECT_EQ(children_of(body_of(text)), c.children);
    const std::string wire_id = kv::test::sip_header_line(text, "Call-ID");
    if (c.call_id) {
      // The caller gets only the part before the "@". The full Call-ID on the wire goes on after
      // it, so the check is a prefix match that includes the "@".
      EXPECT_EQ(wire_id.rfind(std::string("Call-ID: ") + call_id + "@", 0), 0u) << call_id;
    } else {
      EXPECT_STREQ(call_id, "untouched") << "nothing comes back";
    }
  }
}

TEST_F(MessageOut, RefusedSendsLeaveNothingOnTheWire) {
  // The table keeps a pointer into this string, so it has to be declared before the table and
  // outlive it.
  const std::string too_long(3000, 'a');
  // Each row spoils one thing and leaves the others valid, so the -1 can be traced to that field.
  // The line breaks matter most to the message format: sent as given, they would add a header line
  // of their own.
  const struct {
    const char* name;
    int type;
    t_sip_peer to;
    const char* content;
    const char* code;
  } cases[] = {
      {"no user", 1, peer("", "", "h"), "x", "s"},
      {"no content", 1, peer("", "bob", ""), nullptr, "s"},
      {"no session code", 3, peer("", "bob", ""), "x", nullptr},
      {"a line break in the user", 1, peer("", "bob\r\nX: y", ""), "x", "s"},
      {"a line break in the name", 1, peer("Bob\r\nX: y", "bob", ""), "x", "s"},
      {"a space in the host", 1, peer("", "bob", "a b"), "x", "s"},
      {"content that is not UTF-8", 1, peer("", "bob", ""), "caf\xe9", "s"},
      {"3,000 characters: too long for a datagram", 1, peer("", "bob", ""), too_long.c_str(), "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char call_id[SIP_CALL_ID_SIZE] = "";
    EXPECT_EQ(ui_to_session_ipa_message(c.type, c.to, c.content, call_id, sizeof call_id, c.code),
              -1);
  }
  // One wait after the loop covers all the rows, because a datagram from any of them would still
  // be queued at the peer.
  EXPECT_EQ(next_text(server_, 300ms), "") << "nothing left";
}

TEST_F(MessageOut, ADisplayNameIsQuotedWithItsEscapes) {
  char call_id[SIP_CALL_ID_SIZE];
  // The quotes inside the name must be escaped with backslashes, or the quoted string would end
  // early. The angle brackets may stay, as they have no meaning inside quotes. The host is given
  // this time and is used instead of our own domain.
  ASSERT_EQ(ui_to_session_ipa_message(1, peer("B \"the\" <b>", "bob", "example.net"), "x", call_id,
                                      sizeof call_id, "s"),
            0);
  const std::string text = next_text(server_, 5s);
  EXPECT_EQ(text.rfind("MESSAGE sip:bob@example.net SIP/2.0\r\n", 0), 0u) << text;
  EXPECT_EQ(kv::test::sip_header_line(text, "To"),
            "To: \"B \\\"the\\\" <b>\" <sip:bob@example.net>");
}

// The server is sipp behind the relay.
class MessageSipp : public kv::test::SdkTest {
 protected:
  void run_sipp(const std::string& arguments) {
    // The arguments are captured by value because the thread goes on after this function returns.
    run_ = std::async(std::launch::async, [arguments] { return kv::test::run_sipp(arguments); });
  }
  void start_server(const char* scenario) {
    // The stack is started without a usable server port because the relay needs port_ first, and
    // the relay's own port is known only once it exists. route_to() then points the stack at the
    // relay.
    start(kv::test::sdk_config(0));
    const int sipp_port = kv::test::free_loopback_port();
    relay_ = std::make_unique<SipRelay>(port_, sipp_port);
    route_to(relay_->stack_facing_port());
    run_sipp("-sf " + kScenarios + "/" + scenario + " -i 127.0.0.1 -p " +
             std::to_string(sipp_port) + " -m 1 -timeout 30s -timeout_error");
    // sipp must be bound before a test sends, or the first request would find nobody listening.
    kv::test::wait_until_bound(sipp_port, run_);
  }
  // Blocks until sipp ends and empties the future, so it can be called once for each run_sipp().
  kv::test::SippRun sipp_result() { return run_.get(); }

  std::unique_ptr<SipRelay> relay_;
  // Declared after relay_ and therefore destroyed before it: the future's destructor waits for
  // sipp to end, and the relay is still there to forward until then.
  std::future<kv::test::SippRun> run_;
};

// Out: each answer is reported with the Call-ID number the send returned, the
// provisional one too; silence gives 255 when the transaction times out.
TEST_F(MessageSipp, AnswersAreReportedWithTheCallIdOfTheSend) {
  // The provisional 180 counts as a report of its own, so that row expects two, in order.
  const struct {
    const char* scenario;
    std::vector<int> statuses;
  } cases[] = {
      {"uas_message_200.xml", {200}},
      {"uas_message_404.xml", {404}},
      {"uas_message_180_200.xml", {180, 200}},
      {"uas_message_silent.xml", {255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    reports_.clear();
    start_server(c.scenario);
    kv::clock::set_time_scale(20);  // Timer F of 1.6 s for the silent one
    char call_id[SIP_CALL_ID_SIZE] = "";
    ASSERT_EQ(
        ui_to_session_ipa_message(1, peer("", "bob", ""), "hello", call_id, sizeof call_id, "s1"),
        0);
    ASSERT_NE(call_id[0], '\0');
    // The result of the wait is not checked here. If reports are missing, the size comparison
    // below fails, and it also catches one too many, which the ">=" lets through.
    reports_.wait(15s, [&] { return reports_.sent.size() >= c.statuses.size(); });
    {
      // The lock is held only in this block, so it is free again before the waits for sipp and the
      // shutdown below.
      const std::lock_guard hold(reports_.lock);
      ASSERT_EQ(reports_.sent.size(), c.statuses.size());
      for (std::size_t i = 0; i < c.statuses.size(); ++i) {
        EXPECT_EQ(reports_.sent[i].one, 1);
        EXPECT_EQ(reports_.sent[i].status, c.statuses[i]);
        EXPECT_EQ(reports_.sent[i].to_user, "bob");
        EXPECT_EQ(reports_.sent[i].call_id, call_id);
      }
    }
    const kv::test::SippRun result = sipp_result();
    EXPECT_EQ(result.exit_code, 0) << result.output;
    // Every round shuts the stack down, so the next start_server() begins with a new stack, relay
    // and port, and the clock is back to normal speed for that start.
    SIP_SDK_destroy();
    kv::clock::set_time_scale(1);
    relay_.reset();
  }
}

// In: sipp sends five MESSAGEs; each is reported before its 200 leaves, with
// the fields of its body, or type 0 and none when the body is absent, not XML or
// not rooted "message"; a vexoid and displayname of the body name the sender.
TEST_F(MessageSipp, IncomingMessagesAreReportedBeforeTheirAnswer) {
  start(kv::test::sdk_config(9));
  const int sipp_port = kv::test::free_loopback_port();
  relay_ = std::make_unique<SipRelay>(port_, sipp_port);
  // The requests reach the stack compressed, so the test covers decompression on the way in as
  // well.
  relay_->compress_towards_stack(true);
  {
    const std::lock_guard hold_probe(reports_.lock);
    // The probe counts the 200s that the relay has seen from the stack so far, and its values are
    // kept next to the received reports. It is set under the lock and before sipp starts, so the
    // first message already has one.
    reports_.probe = [this] {
      const auto records = relay_->records();
      return static_cast<int>(std::count_if(records.begin(), records.end(), [](const auto& r) {
        return r.from == SipRelay::From::stack && r.text.rfind("SIP/2.0 200", 0) == 0;
      }));
    };
  }

  run_sipp("127.0.0.1:" + std::to_string(relay_->peer_facing_port()) + " -sf " + kScenarios +
           "/uac_message_bodies.xml -i 127.0.0.1 -p " + std::to_string(sipp_port) +
           " -m 1 -timeout 30s -timeout_error");
  // Reports are read only after sipp has finished, when all five messages have been sent and
  // answered.
  const kv::test::SippRun result = sipp_result();
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // The first row takes the sender's name and user from the body. The others have no such fields
  // to read and fall back to the From header, "Bob B" and "bob". The last row shows that a missing
  // vexoid does not spoil the rest: its type and content are still reported.
  const struct {
    const char* name;
    const char* displayname;
    const char* username;
    int type;
    // sessioncode, content, croomid, croomname, photo, date; nullptr: absent
    std::vector<const char*> texts;
  } expected[] = {
      {"a full body",
       "Bobby",
       "bob-id",
       1,
       {"s42", "1 < 2 & caf\xc3\xa9", "r9", "Lobby", "p7", "2026-12-27"}},
      {"no body", "Bob B", "bob", 0, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
      {"not XML", "Bob B", "bob", 0, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
      {"rooted Message", "Bob B", "bob", 0, {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr}},
      {"no vexoid", "Bob B", "bob", 2, {nullptr, "hi", nullptr, nullptr, nullptr, nullptr}},
  };
  const std::lock_guard hold(reports_.lock);
  // An ASSERT, because the loop indexes the received reports with the positions of the expected
  // ones.
  ASSERT_EQ(reports_.received.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = expected[i];
    const auto& r = reports_.received[i];
    SCOPED_TRACE(e.name);
    // Report i must find i answers already sent: 0 for the first message, 4 for the fifth. A value
    // of i + 1 would mean that its own 200 had left before the report.
    EXPECT_EQ(reports_.probes[i], static_cast<int>(i)) << "the 200s sent before the report";
    EXPECT_STREQ(r.sender.displayname, e.displayname);
    EXPECT_STREQ(r.sender.username, e.username);
    EXPECT_STREQ(r.sender.host, "127.0.0.1");
    EXPECT_EQ(r.type, e.type);
    for (std::size_t k = 0; k < e.texts.size(); ++k) {
      SCOPED_TRACE(k);
      // Presence is checked apart from the text, so an absent field cannot pass for an empty one.
      EXPECT_EQ(r.present[k], e.texts[k] != nullptr);
      if (e.texts[k] != nullptr) {
        EXPECT_EQ(r.texts[k], e.texts[k]);
      }
    }
  }
}

// A MESSAGE the layer cannot take (no To user, From user or From host) is
// neither reported nor answered; one to another user is both.
TEST_F(MessageOut, AMessageWithoutItsPartiesIsNeitherReportedNorAnswered) {
  // Each sender part is 40 characters long, 9 more than the 31 that are kept. The host is 36 + 4 =
  // 40 characters, so its cut form is 31 times "h" and loses the ".net" altogether.
  const std::string name40(40, 'n');
  const std::string user40(40, 'u');
  const std::string host40 = std::string(36, 'h') + ".net";
  const std::string long_from = "\"" + name40 + "\" <sip:" + user40 + "@" + host40 + ">;tag=p1";
  const struct {
    const char* name;
    std::string from;
    const char* to;
    bool taken;
    std::string displayname, username, host;  // the sender reported
  } cases[] = {
      {"complete", "<sip:bob@127.0.0.1>;tag=p1", "<sip:alice@kestrivox.test>", true, "", "bob",
       "127.0.0.1"},
      {"to another user", "\"Bob\" <sip:bob@127.0.0.1>;tag=p1", "<sip:carol@kestrivox.test>", true,
       "Bob", "bob", "127.0.0.1"},
      {"sender fields cut to 31 characters", long_from, "<sip:alice@kestrivox.test>", true,
       name40.substr(0, 31), user40.substr(0, 31), host40.substr(0, 31)},
      {"no To user", "<sip:bob@127.0.0.1>;tag=p1", "<sip:kestrivox.test>", false, "", "", ""},
      {"no From user", "<sip:127.0.0.1>;tag=p1", "<sip:alice@kestrivox.test>", false, "", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The lambda is called on the spot so that the lock covers only this read. It must be free
    // again while the request below is being handled and reported.
    const std::size_t before = [&] {
      const std::lock_guard hold(reports_.lock);
      return reports_.received.size();
    }();
    // A new id for each row goes into both the branch and the Call-ID, so no request can be taken
    // for a resend of the one before.
    const std::string id = "m" + std::to_string(++n);
    const std::string text = "MESSAGE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
                             std::to_string(server_.port()) + ";rport;branch=z9hG4bK" + id +
                             "\r\nFrom: " + c.from + "\r\nTo: " + c.to + "\r\nCall-ID: " + id +
                             "\r\nCSeq: 1 MESSAGE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    ASSERT_TRUE(server_.send_to(port_, text));
    // A request that should be ignored is given 500 ms to prove it, while an expected answer may
    // take up to 5 s.
    const std::string answer = next_text(server_, c.taken ? 5s : 500ms);
    EXPECT_EQ(answer.rfind("SIP/2.0 200 ", 0) == 0, c.taken) << answer;
    const std::lock_guard hold(reports_.lock);
    // No further wait is needed for the report: it is made before the 200 leaves, so it is already
    // there once the answer has been read.
    ASSERT_EQ(reports_.received.size(), before + (c.taken ? 1 : 0));
    if (c.taken) {
      const t_sip_peer& sender = reports_.received.back().sender;
      EXPECT_EQ(sender.displayname, c.displayname);
      EXPECT_EQ(sender.username, c.username);
      EXPECT_EQ(sender.host, c.host);
      EXPECT_EQ(reports_.received.back().type, 0) << "no body";
    }
  }
}

}  // namespace

namespace {

TEST_F(MessageOut, AnInfoCarriesOurAddressAndItsAnswerIsReported) {
  // A host alone may be left out, but not the user: this send is refused before anything reaches
  // the wire, so the first text read below belongs to the loop.
  ASSERT_EQ(ui_to_session_info(peer("", "", "")), -1) << "no user";
  const struct {
    const char* status;
    int reported;
  } cases[] = {{"200 OK", 200}, {"486 Busy Here", 486}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Clearing first makes results[0] the report of this round and keeps the wait below from
    // ending on the previous one.
    reports_.clear();
    ASSERT_EQ(ui_to_session_info(peer("", "bob", "")), 0);
    const std::string text = next_text(server_, 5s);
    ASSERT_EQ(text.rfind("INFO sip:bob@kestrivox.test SIP/2.0\r\n", 0), 0u) << text;
    EXPECT_EQ(kv::test::sip_header_line(text, "Content-Type"), "Content-Type: application/poc+xml");
    // The comparison is exact, including the line ends; the ip attribute is the stack's own
    // address.
    EXPECT_EQ(body_of(text),
              "<?xml version=\"1.0\"?>\r\n<msisdn_query xmlns=\"poc\" ip=\"127.0.0.1\"/>\r\n");
    // The answer is built from the request just read, so it matches that transaction. The refusal
    // in the second row must be reported with its own status, 486.
    ASSERT_TRUE(server_.send_to(port_, kv::test::sip_answer_of(text, c.status)));
    ASSERT_TRUE(reports_.wait(5s, [&] { return !reports_.results.empty(); }));
    const std::lock_guard hold(reports_.lock);
    EXPECT_EQ(reports_.results[0].op, SIP_OP_INFO);
    EXPECT_EQ(reports_.results[0].status, c.reported);
  }
}

}  // namespace

namespace {

// A new request outside calls other than MESSAGE gets nothing from this layer:
// no report and no answer.
TEST_F(MessageOut, ARequestOtherThanMessageIsLeftUnanswered) {
  ASSERT_TRUE(server_.send_to(port_, kv::test::peer_request("OPTIONS", server_.port(), "o1")));
  // The missing answer is awaited first, which also gives a wrong report 500 ms to appear before
  // both lists are checked for emptiness.
  EXPECT_EQ(next_text(server_, 500ms), "");
  const std::lock_guard hold(reports_.lock);
  EXPECT_TRUE(reports_.received.empty());
  EXPECT_TRUE(reports_.results.empty());
}

}  // namespace
