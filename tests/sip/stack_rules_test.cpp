#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sip/stack/digest.h"
#include "sip/stack/osip_headers.h"
#include "sip/stack/response_destination.h"
#include "sip/stack/status_line.h"
#include "sip/stack/tcp_framer.h"
#include "sip/stack/transaction_key.h"
#include "sip/stack/turn_wait.h"

namespace {

using kv::sipstack::TcpFramer;

TEST(TurnWait, NeverTwoSecondsAndNearTimersAfterAboutATenth) {
  const struct {
    const char* name;
    timeval next;
    timeval wait;
  } cases[] = {
      {"5.3 s away", {5, 300000}, {1, 300000}}, {"exactly 2 s", {2, 0}, {1, 0}},
      {"0.95 s away", {0, 950000}, {1, 10000}}, {"0.2 s away", {0, 200000}, {0, 100000}},
      {"due now", {0, 0}, {0, 100000}},         {"1.5 s away", {1, 500000}, {1, 100000}},
      {"1.95 s away", {1, 950000}, {2, 10000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const timeval got = kv::sipstack::turn_wait(c.next);
    EXPECT_EQ(got.tv_sec, c.wait.tv_sec);
    EXPECT_EQ(got.tv_usec, c.wait.tv_usec);
  }
}

struct Parsed {
  osip_message_t* msg = nullptr;
  explicit Parsed(const std::string& text) {
    parser_init();
    osip_message_init(&msg);
    if (osip_message_parse(msg, text.c_str(), text.size()) != 0) {
      osip_message_free(msg);
      msg = nullptr;
    }
  }
  ~Parsed() {
    if (msg != nullptr) osip_message_free(msg);
  }
  Parsed(const Parsed&) = delete;
  Parsed& operator=(const Parsed&) = delete;
};

std::string answer_with_via(const std::string& via) {
  return "SIP/2.0 200 OK\r\nVia: " + via +
         "\r\nFrom: <sip:a@x>;tag=1\r\nTo: <sip:b@x>;tag=2\r\n"
         "Call-ID: c1\r\nCSeq: 1 MESSAGE\r\nContent-Length: 0\r\n\r\n";
}

TEST(ResponseDestination, ViaParametersInOrder) {
  const struct {
    const char* name;
    const char* via;
    const char* host;
    int port;
  } cases[] = {
      {"host and port", "SIP/2.0/UDP 10.0.0.1:5070;branch=z9hG4bK1", "10.0.0.1", 5070},
      {"no port gives 6096", "SIP/2.0/UDP 10.0.0.1;branch=z9hG4bK1", "10.0.0.1", 6096},
      {"received wins over host", "SIP/2.0/UDP 10.0.0.1:5070;received=1.2.3.4;branch=z9hG4bK1",
       "1.2.3.4", 5070},
      {"maddr wins over received", "SIP/2.0/UDP 10.0.0.1;maddr=5.6.7.8;received=1.2.3.4;branch=z",
       "5.6.7.8", 6096},
      {"rport value wins over port", "SIP/2.0/UDP 10.0.0.1:5070;rport=4000;branch=z9hG4bK1",
       "10.0.0.1", 4000},
      {"empty rport falls back to port", "SIP/2.0/UDP 10.0.0.1:5070;rport;branch=z9hG4bK1",
       "10.0.0.1", 5070},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed response(answer_with_via(c.via));
    ASSERT_NE(response.msg, nullptr);
    kv::sipstack::Destination to;
    ASSERT_TRUE(kv::sipstack::response_destination(response.msg, to));
    EXPECT_EQ(to.host, c.host);
    EXPECT_EQ(to.port, c.port);
  }
  kv::sipstack::Destination to;
  EXPECT_FALSE(kv::sipstack::response_destination(nullptr, to));
}

TEST(ContentLength, OnlyTheExactNameFollowedByAColon) {
  const struct {
    const char* name;
    const char* header;
    long expected;
  } cases[] = {
      {"plain", "MESSAGE sip:a SIP/2.0\r\nContent-Length: 12", 12},
      {"any case", "X\r\ncontent-length:7", 7},
      {"absent", "X\r\nVia: x", -1},
      {"compact form is not read", "X\r\nl: 5", -1},
      {"blank before colon is not read", "X\r\nContent-Length : 5", -1},
      {"longer name is not it", "X\r\nContent-Lengthy: 5", -1},
      {"blanks around the value", "X\r\nContent-Length: \t 42 \r\nVia: x", 42},
      {"the number at the start of the text", "X\r\nContent-Length: 5x", 5},
      {"digits up to the first other character", "X\r\nContent-Length: 12 34", 12},
      {"the first of two headers", "X\r\nContent-Length: 3\r\nContent-Length: 9", 3},
      {"not a number", "X\r\nContent-Length: five", -2},
      {"a sign is no digit", "X\r\nContent-Length: +5", -2},
      {"no value", "X\r\nContent-Length:", -2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::sipstack::content_length_of(c.header), c.expected);
  }
}

TEST(AnswerStatus, ThreeDigitsFromOneHundredToSixHundredNinetyNine) {
  const struct {
    const char* name;
    const char* line;
    int status;
  } cases[] = {
      {"a final answer", "SIP/2.0 200 OK\r\n", 200},
      {"the lowest", "SIP/2.0 100 Trying\r\n", 100},
      {"the highest", "SIP/2.0 699 Odd\r\n", 699},
      {"the version in any case", "sip/2.0 486 Busy Here\r\n", 486},
      {"no reason phrase", "SIP/2.0 180\r\n", 180},
      {"after blank lines", "\r\n\r\nSIP/2.0 404 Not Found\r\n", 404},
      {"read as 5 by the parser", "SIP/2.0 4294967301 Odd\r\n", 0},
      {"negative", "SIP/2.0 -486 Busy Here\r\n", 0},
      {"a leading zero", "SIP/2.0 099 Odd\r\n", 0},
      {"past the range", "SIP/2.0 700 Odd\r\n", 0},
      {"two digits", "SIP/2.0 99 Odd\r\n", 0},
      {"four digits", "SIP/2.0 2000 OK\r\n", 0},
      {"a letter after the digits", "SIP/2.0 200x OK\r\n", 0},
      {"two blanks before the code", "SIP/2.0  200 OK\r\n", 0},
      {"another version", "SIP/3.0 200 OK\r\n", 0},
      {"cut inside the code", "SIP/2.0 20", 0},
      {"empty", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::sipstack::answer_status(c.line), c.status);
  }
}

std::string request_text(const std::string& method, const std::string& via,
                         const std::string& cseq = "1", const std::string& from_tag = "p1") {
  return method + " sip:alice@127.0.0.1 SIP/2.0\r\nVia: " + via +
         "\r\nFrom: <sip:peer@127.0.0.1>;tag=" + from_tag +
         "\r\nTo: <sip:alice@127.0.0.1>\r\nCall-ID: k1@host\r\nCSeq: " + cseq + " " +
         (method == "ACK" ? "ACK" : method) + "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
}

struct KeyCase {
  const char* name;
  std::string text;
  bool same;  // shares the first message's transaction
};

// Each case's key against the key of `first`, through `key_of`.
void expect_matches(const std::string& first, std::string (*key_of)(const osip_message_t*),
                    const std::vector<KeyCase>& cases) {
  const Parsed base(first);
  ASSERT_NE(base.msg, nullptr);
  const std::string key = key_of(base.msg);
  ASSERT_FALSE(key.empty());
  for (const KeyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Parsed other(c.text);
    ASSERT_NE(other.msg, nullptr);
    EXPECT_EQ(key_of(other.msg) == key, c.same);
  }
}

// Which requests share their server transaction with the first INVITE (RFC 3261
// 17.2.3): written from the matching rules, not from the key's form.
TEST(TransactionKey, RequestsMatchTheirServerTransaction) {
  const std::string via = "SIP/2.0/UDP peer.example.net:5070;branch=z9hG4bKabc";
  expect_matches(
      request_text("INVITE", via), kv::sipstack::server_key,
      {
          {"a retransmission", request_text("INVITE", via), true},
          {"the ACK of a non-2xx answer", request_text("ACK", via), true},
          {"a received parameter added on the way",
           request_text("INVITE", via + ";received=10.0.0.9"), true},
          {"the host in another case",
           request_text("INVITE", "SIP/2.0/UDP Peer.EXAMPLE.net:5070;branch=z9hG4bKabc"), true},
          {"a CANCEL of it", request_text("CANCEL", via), false},
          {"another branch",
           request_text("INVITE", "SIP/2.0/UDP peer.example.net:5070;branch=z9hG4bKabd"), false},
          {"another sent-by port",
           request_text("INVITE", "SIP/2.0/UDP peer.example.net:5071;branch=z9hG4bKabc"), false},
          {"another sent-by host",
           request_text("INVITE", "SIP/2.0/UDP other.example.net:5070;branch=z9hG4bKabc"), false},
          {"the branch in another case",
           request_text("INVITE", "SIP/2.0/UDP peer.example.net:5070;branch=z9hG4bKABC"), false},
      });
}

// A branch without the cookie is matched by Call-ID, CSeq number, From tag and
// sent-by instead.
TEST(TransactionKey, BranchesWithoutTheCookieMatchByTheDialogFields) {
  const std::string via = "SIP/2.0/UDP 10.0.0.9:5070;branch=old1";
  expect_matches(
      request_text("OPTIONS", via), kv::sipstack::server_key,
      {
          {"a retransmission", request_text("OPTIONS", via), true},
          {"no branch at all", request_text("OPTIONS", "SIP/2.0/UDP 10.0.0.9:5070"), true},
          {"another CSeq number", request_text("OPTIONS", via, "2"), false},
          {"another From tag", request_text("OPTIONS", via, "1", "p2"), false},
          {"another sent-by", request_text("OPTIONS", "SIP/2.0/UDP 10.0.0.9:5071;branch=old1"),
           false},
          {"a cookie branch",
           request_text("OPTIONS", "SIP/2.0/UDP 10.0.0.9:5070;branch=z9hG4bKold1"), false},
      });
}

// An answer matches our request by the top Via's branch and the CSeq method
// (RFC 3261 17.1.3); a request without a Via or CSeq has no key.
TEST(TransactionKey, AnswersMatchTheirClientTransaction) {
  const std::string via = "SIP/2.0/UDP 127.0.0.1:6096;rport;branch=z9hG4bKours";
  const auto answer = [](const std::string& top, const std::string& cseq) {
    return "SIP/2.0 200 OK\r\nVia: " + top +
           "\r\nFrom: <sip:a@x>;tag=1\r\nTo: <sip:b@x>;tag=2\r\nCall-ID: k1@host\r\nCSeq: " + cseq +
           "\r\nContent-Length: 0\r\n\r\n";
  };
  expect_matches(
      request_text("MESSAGE", via), kv::sipstack::client_key,
      {
          {"its answer", answer(via, "1 MESSAGE"), true},
          {"its answer with rport and received filled in",
           answer("SIP/2.0/UDP 127.0.0.1:6096;rport=6096;received=1.2.3.4;branch=z9hG4bKours",
                  "1 MESSAGE"),
           true},
          {"an answer of another method", answer(via, "1 CANCEL"), false},
          {"an answer of another branch",
           answer("SIP/2.0/UDP 127.0.0.1:6096;branch=z9hG4bKother", "1 MESSAGE"), false},
      });
  EXPECT_EQ(kv::sipstack::client_key(nullptr), "");
  EXPECT_EQ(kv::sipstack::server_key(nullptr), "");
}

std::string message(const std::string& body, bool with_length = true) {
  std::string text = "MESSAGE sip:b@x SIP/2.0\r\nVia: SIP/2.0/TCP 1.2.3.4\r\n";
  if (with_length) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return text + "\r\n" + body;
}

TEST(TcpFramer, CutsTheStreamIntoMessages) {
  const std::string one = message("first body");
  const std::string two = message("second");
  const std::string empty = message("");
  std::string suffixed = message("hello");
  suffixed.insert(suffixed.find("5\r\n") + 1, "x");  // "Content-Length: 5x"
  const struct {
    const char* name;
    std::vector<std::string> writes;
    std::vector<std::string> messages;
    std::size_t left;
  } cases[] = {
      {"two in one write", {one + two}, {one, two}, 0},
      {"one split over writes", {one.substr(0, 30), one.substr(30)}, {one}, 0},
      {"split inside the header end",
       {one.substr(0, one.find("\r\n\r\n") + 2), one.substr(one.find("\r\n\r\n") + 2)},
       {one},
       0},
      {"zero length keeps the next message", {empty + two}, {empty, two}, 0},
      {"no length takes everything as one",
       {message("abc", false) + two},
       {message("abc", false) + two},
       0},
      {"an incomplete body waits", {one + two.substr(0, 40)}, {one}, 40},
      {"a length with text after its digits cuts by the digits",
       {suffixed + two},
       {suffixed, two},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpFramer framer;
    std::vector<std::string> got;
    for (const std::string& w : c.writes) EXPECT_EQ(framer.feed(w, got), TcpFramer::Status::ok);
    EXPECT_EQ(got, c.messages);
    EXPECT_EQ(framer.buffered(), c.left);
  }
}

TEST(TcpFramer, UnframeableStreamsOverflow) {
  std::vector<std::string> got;
  TcpFramer endless_header;
  TcpFramer::Status status = TcpFramer::Status::ok;
  const std::string chunk(4096, 'a');
  for (int i = 0; i < 20 && status == TcpFramer::Status::ok; ++i)
    status = endless_header.feed(chunk, got);
  EXPECT_EQ(status, TcpFramer::Status::overflow);
  EXPECT_EQ(endless_header.buffered(), 0u);

  TcpFramer huge_body;
  EXPECT_EQ(huge_body.feed("INFO x SIP/2.0\r\nContent-Length: 99999999\r\n\r\n", got),
            TcpFramer::Status::overflow);
  EXPECT_TRUE(got.empty());
}

// Expected values from an independent MD5 (Python's hashlib).
TEST(Digest, ResponseValues) {
  const struct {
    const char* name;
    const char* user;
    const char* realm;
    const char* password;
    const char* method;
    const char* uri;
    const char* nonce;
    const char* response;
  } cases[] = {
      {"empty nonce", "13800000001@poc.kestrivox.net", "poc.kestrivox.net", "0", "REGISTER",
       "sip:poc.kestrivox.net", "", "6500d0a91e92e1b05ba3f21bc1042725"},
      {"server nonce", "Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
       "dcd98b7102dd2f0e8b11d0f600bfb0c093", "670fd8c2df070c60b045671b8b24ff02"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kv::sipstack::digest_response(c.user, c.realm, c.password, c.method, c.uri, c.nonce),
              c.response);
  }
}

}  // namespace
