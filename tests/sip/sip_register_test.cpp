#include "sip/sip_register.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sip/sip_header_text.h"
#include "sip/stack/challenge.h"
#include "sip/stack/digest.h"
#include "sip/stack/event_queue.h"
#include "sip/stack/stack_internal.h"
#include "support/openssl_md5.h"
#include "support/sip_relay.h"
#include "support/sip_sipp.h"
#include "tests/sip/sdk_fixture.h"
#include "tests/sip/stack_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::Reports;
using kv::test::SipRelay;

const std::string kScenarios = KV_SIP_SCENARIOS;

std::string md5_hex(const std::string& text) { return kv::test::openssl_md5_hex(text); }

// A parameter of a credentials header, its quotes taken off; "<absent>" when absent.
std::string param(const std::string& header, const std::string& name) {
  std::size_t at = header.find(" " + name + "=");
  if (at == std::string::npos) return "<absent>";
  at += name.size() + 2;
  if (header[at] == '"') return header.substr(at + 1, header.find('"', at + 1) - at - 1);
  return header.substr(at, header.find_first_of(", \r", at) - at);
}

osip_message_t* parsed(const std::string& text) {
  parser_init();
  osip_message_t* msg = nullptr;
  osip_message_init(&msg);
  if (osip_message_parse(msg, text.c_str(), text.size()) != 0) {
    osip_message_free(msg);
    return nullptr;
  }
  return msg;
}

std::string answer_text(const std::string& status_line, const std::string& extra) {
  return "SIP/2.0 " + status_line +
         "\r\nVia: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bKx\r\n"
         "From: <sip:alice@kestrivox.test>;tag=a\r\nTo: <sip:alice@kestrivox.test>;tag=b\r\n"
         "Call-ID: c1@127.0.0.1\r\nCSeq: 20 REGISTER\r\n" +
         extra + "Content-Length: 0\r\n\r\n";
}

// RFC 2617's own example, qop=auth, and its no-qop form computed from the formula.
TEST(Digest, AnswersTheRfc2617ExampleWithAndWithoutQop) {
  EXPECT_EQ(kv::sipstack::digest_response_auth(
                "Mufasa", "testrealm@host.com", "Circle Of Life", "GET", "/dir/index.html",
                "dcd98b7102dd2f0e8b11d0f600bfb0c093", "00000001", "0a4f113b"),
            "6629fae49393a05397450978507c4ef1");
  const std::string ha1 = md5_hex("Mufasa:testrealm@host.com:Circle Of Life");
  const std::string ha2 = md5_hex("GET:/dir/index.html");
  EXPECT_EQ(kv::sipstack::digest_response("Mufasa", "testrealm@host.com", "Circle Of Life", "GET",
                                          "/dir/index.html", "dcd98b7102dd2f0e8b11d0f600bfb0c093"),
            md5_hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:" + ha2));
}

TEST(Challenge, OnlyDigestMd5WithANonceAndAuthAmongItsQopsIsAnswerable) {
  const struct {
    const char* name;
    const char* status;
    const char* header;
    bool answerable;
    bool qop_auth;
  } cases[] = {
      {"401 MD5", "401 Unauthorized",
       "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=MD5\r\n", true, false},
      {"401 without algorithm", "401 Unauthorized",
       "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n", true, false},
      {"407", "407 Proxy Authentication Required",
       "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n", true, false},
      {"qop auth", "401 Unauthorized",
       "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n", true, true},
      {"qop auth-int,auth", "401 Unauthorized",
       "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-int, auth\"\r\n", true, true},
      {"qop auth-int alone", "401 Unauthorized",
       "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\"\r\n", false, false},
      {"no nonce", "401 Unauthorized", "WWW-Authenticate: Digest realm=\"r\"\r\n", false, false},
      {"SHA-256", "401 Unauthorized",
       "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256\r\n", false, false},
      {"Basic", "401 Unauthorized", "WWW-Authenticate: Basic realm=\"r\"\r\n", false, false},
      {"a 401 without its header", "401 Unauthorized", "", false, false},
      {"407 with the header of a 401", "407 Proxy Authentication Required",
       "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    osip_message_t* answer = parsed(answer_text(c.status, c.header));
    ASSERT_NE(answer, nullptr);
    kv::sipstack::Challenge challenge;
    EXPECT_EQ(kv::sipstack::read_challenge(answer, challenge), c.answerable);
    if (c.answerable) {
      EXPECT_EQ(challenge.realm, "r");
      EXPECT_EQ(challenge.nonce, "n");
      EXPECT_EQ(challenge.qop_auth, c.qop_auth);
    }
    osip_message_free(answer);
  }
}

TEST(HeaderText, NamesAreEscapedAndUsersAndHostsHoldOnlyUriCharacters) {
  const struct {
    const char* name;
    const char* displayname;
    const char* username;
    const char* host;
    const char* to;  // nullptr: refused
  } cases[] = {
      {"plain", "", "bob", "example.net", "<sip:bob@example.net>"},
      {"a display name", "Bob B", "bob", "example.net", "\"Bob B\" <sip:bob@example.net>"},
      {"no host: the domain", "", "bob", "", "<sip:bob@kestrivox.test>"},
      {"quotes and backslashes escaped", "a\"b\\c", "bob", "h", "\"a\\\"b\\\\c\" <sip:bob@h>"},
      {"a '<' in the name", "x<y>", "bob", "h", "\"x<y>\" <sip:bob@h>"},
      {"non-ASCII name", "J\xc3\xbcrgen", "bob", "h", "\"J\xc3\xbcrgen\" <sip:bob@h>"},
      {"CR LF in the name", "a\r\nVia: x", "bob", "h", nullptr},
      {"CR LF in the user", "", "bob\r\nVia: x", "h", nullptr},
      {"a space in the user", "", "bo b", "h", nullptr},
      {"'>' in the user", "", "bob>", "h", nullptr},
      {"'@' in the user", "", "bob@evil", "h", nullptr},
      {"a space in the host", "", "bob", "ex ample", nullptr},
      {"';' in the host", "", "bob", "h;x=1", nullptr},
      {"an IPv6 host", "", "bob", "[::1]", "<sip:bob@[::1]>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t_sip_peer peer{};
    std::strcpy(peer.displayname, c.displayname);
    std::strcpy(peer.username, c.username);
    std::strcpy(peer.host, c.host);
    std::string to;
    const bool ok = kv::sip::peer_to_text(peer, "kestrivox.test", to);
    EXPECT_EQ(ok, c.to != nullptr);
    if (c.to != nullptr) {
      EXPECT_EQ(to, c.to);
    }
  }
}

class Expiry : public kv::test::StackTest {};

// The initial REGISTER: nothing below 0, nothing from 1 to 59, no upper bound.
// A later one: 0 stays 0, else from 60 to 3600. A later one is refused while
// the REGISTER before it runs.
TEST_F(Expiry, InitialAndLaterRegistersFollowTheirRules) {
  const struct {
    int given;
    int initial;
    int later;
  } cases[] = {{-5, 0, 60},        {0, 0, 0},          {1, 60, 60},
               {59, 60, 60},       {60, 60, 60},       {361, 361, 361},
               {3600, 3600, 3600}, {3601, 3601, 3600}, {7200, 7200, 3600}};
  const auto expires_of = [](osip_message_t* msg) {
    osip_header_t* header = nullptr;
    osip_message_get_expires(msg, 0, &header);
    return header != nullptr ? std::string(header->hvalue) : "<absent>";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    eXosip_lock();
    osip_message_t* reg = nullptr;
    const int rid = eXosip_register_build_initial_register("<sip:alice@127.0.0.1>", "sip:127.0.0.1",
                                                           "<sip:alice@127.0.0.1>", c.given, &reg);
    ASSERT_GT(rid, 0);
    EXPECT_EQ(expires_of(reg), std::to_string(c.initial));
    osip_message_free(reg);
    eXosip_register_remove(rid);
    eXosip_unlock();
  }
  kv::test::SipUdpPeer registrar;
  const int rid =
      send_register("sip:127.0.0.1:" + std::to_string(registrar.port()), "<sip:alice@127.0.0.1>");
  ASSERT_GT(rid, 0);
  const auto first = registrar.receive(5s);
  ASSERT_TRUE(first.has_value());
  const std::string text = kv::test::sip_wire_decode(first->bytes).value_or("");
  osip_message_t* reg = nullptr;
  eXosip_lock();
  EXPECT_EQ(eXosip_register_build_register(rid, 360, &reg), SIP_ERR_BUSY) << "one at a time";
  eXosip_unlock();
  ASSERT_TRUE(registrar.send_to(port_, kv::test::sip_answer_of(text, "200 OK")));
  ASSERT_TRUE(kv::test::next_event());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    eXosip_lock();
    ASSERT_EQ(eXosip_register_build_register(rid, c.given, &reg), 0);
    EXPECT_EQ(expires_of(reg), std::to_string(c.later));
    osip_message_free(reg);
    eXosip_unlock();
  }
}

// Each row of the registration table, as its text gives it, with the rulings
// that amend it: an event goes to the handler with g_RR, the flag, the retry
// counter and the run of 409s set; what is reported, the new state, and what
// the stack then does (a REGISTER sent, a wildcard, the registration removed).
class RegistrationTable : public kv::test::SdkTest {};

TEST_F(RegistrationTable, EveryRowReportsSetsTheStateAndActsAsWritten) {
  enum Sends { nothing, normal, wildcard };
  const struct {
    const char* name;
    int status;  // 200, an error, 0 for a time-out
    int flag409;
    int state;
    int retry;  // -1: the stack has no registration
    int conflicts;
    const char* challenge;  // WWW-Authenticate value, for 401/407
    std::optional<Reports::Result> reported;
    int new_state;
    Sends sends;
    bool removed;
  } rows[] = {
      {"success, REGISTER pending", 200, 0, 2, 0, 0, "", Reports::Result{12, 200}, 1, nothing,
       false},
      {"success, un-REGISTER pending", 200, 0, 3, 0, 0, "", Reports::Result{13, 200}, 0, nothing,
       false},
      {"success of a refresh", 200, 0, 1, 0, 0, "", std::nullopt, 1, nothing, false},
      {"clean-up success, un-REGISTER pending", 200, 1, 3, 0, 0, "", Reports::Result{13, 200}, 0,
       nothing, false},
      {"clean-up success: register again", 200, 1, 2, 0, 0, "", std::nullopt, 2, normal, false},
      {"409: clean-up", 409, 0, 2, 0, 0, "", std::nullopt, 2, wildcard, false},
      {"the third 409 in a row", 409, 0, 2, 0, 2, "", Reports::Result{12, 409}, 0, nothing, false},
      {"401 below the limit", 401, 0, 2, 2, 0, "Digest realm=\"kestrivox.test\", nonce=\"n\"",
       std::nullopt, 2, nothing, false},
      {"401 at the limit, REGISTER pending", 401, 0, 2, 3, 0,
       "Digest realm=\"kestrivox.test\", nonce=\"n\"", Reports::Result{12, 401}, 0, nothing, true},
      {"407 at the limit, un-REGISTER pending", 407, 0, 3, 3, 0,
       "Digest realm=\"kestrivox.test\", nonce=\"n\"", Reports::Result{13, 407}, 1, nothing, true},
      {"401 at the limit on a refresh", 401, 0, 1, 3, 0,
       "Digest realm=\"kestrivox.test\", nonce=\"n\"", Reports::Result{12, 401}, 1, nothing, true},
      {"401 at the limit, not registered", 401, 0, 0, 3, 0,
       "Digest realm=\"kestrivox.test\", nonce=\"n\"", std::nullopt, 0, nothing, true},
      {"401 without a registration in the stack", 401, 0, 2, -1, 0,
       "Digest realm=\"kestrivox.test\", nonce=\"n\"", std::nullopt, 2, nothing, true},
      {"401 that cannot be answered", 401, 0, 2, 0, 0, "Digest realm=\"kestrivox.test\"",
       Reports::Result{12, 401}, 0, nothing, true},
      {"403, REGISTER pending", 403, 0, 2, 0, 0, "", Reports::Result{12, 403}, 0, nothing, false},
      {"403, un-REGISTER pending", 403, 0, 3, 0, 0, "", Reports::Result{13, 403}, 1, nothing,
       false},
      {"500 on a refresh", 500, 0, 1, 0, 0, "", Reports::Result{12, 500}, 1, nothing, false},
      {"no answer", 0, 0, 2, 0, 0, "", Reports::Result{12, 255}, 2, nothing, false},
      {"no answer, un-REGISTER pending", 0, 0, 3, 0, 0, "", Reports::Result{13, 255}, 1, nothing,
       false},
  };
  kv::test::SipUdpPeer registrar;  // takes the REGISTERs and never answers
  start(kv::test::sdk_config(registrar.port()));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reports_.clear();
    ASSERT_EQ(ui_register(), 0);
    const std::string sent = next_text(registrar, 5s);
    ASSERT_EQ(sent.rfind("REGISTER ", 0), 0u) << sent;
    const int rid = kv::sip::reg_record().rid;
    kv::sip::reg_record_step([&](t_sip_reg_record& rr) {
      rr.flag409 = static_cast<std::uint8_t>(row.flag409);
      rr.reg_state = static_cast<std::uint8_t>(row.state);
      rr.conflicts = static_cast<std::uint8_t>(row.conflicts);
    });
    eXosip_lock();
    if (row.retry < 0) {
      eXosip_register_remove(rid);
    } else {
      kv::sipstack::registration_find(kv::sipstack::stack(), rid)->retry = row.retry;
    }
    eXosip_unlock();
    std::string extra;
    if (*row.challenge != '\0')
      extra = std::string(row.status == 407 ? "Proxy-Authenticate: " : "WWW-Authenticate: ") +
              row.challenge + "\r\n";
    osip_message_t* request = parsed(sent);
    osip_message_t* response =
        row.status != 0
            ? parsed(kv::test::sip_answer_of(sent, std::to_string(row.status) + " Answer", extra))
            : nullptr;
    eXosip_event_t* event = kv::sipstack::event_new(
        row.status >= 200 && row.status < 300 ? SIP_EVT_REG_SUCCESS : SIP_EVT_REG_FAILURE, 0,
        request, response);
    event->rid = rid;
    ua_ev_reg_event_handle(event);
    eXosip_event_free(event);
    osip_message_free(request);
    if (response != nullptr) osip_message_free(response);

    {
      const std::lock_guard hold(reports_.lock);
      ASSERT_EQ(reports_.results.size(), row.reported.has_value() ? 1u : 0u);
      if (row.reported.has_value()) {
        EXPECT_EQ(reports_.results[0].op, row.reported->op);
        EXPECT_EQ(reports_.results[0].status, row.reported->status);
      }
    }
    EXPECT_EQ(kv::sip::reg_record().reg_state, row.new_state);
    if (row.sends != nothing) {
      const std::string next = next_text(registrar, 5s);
      ASSERT_EQ(next.rfind("REGISTER ", 0), 0u) << next;
      EXPECT_EQ(kv::test::sip_header_line(next, "Contact") == "Contact: *", row.sends == wildcard)
          << next;
      EXPECT_EQ(kv::test::sip_header_line(next, "Expires"),
                row.sends == wildcard ? "Expires: 0" : "Expires: 360");
    }
    const int now_rid = kv::sip::reg_record().rid;
    eXosip_lock();
    EXPECT_EQ(eXosip_register_get_retry(now_rid) < 0, row.removed);
    eXosip_unlock();
  }
  // An event of another registration changes nothing.
  reports_.clear();
  kv::sip::reg_record_step([](t_sip_reg_record& rr) { rr.reg_state = 2; });
  eXosip_event_t* other = kv::sipstack::event_new(SIP_EVT_REG_SUCCESS, 0, nullptr, nullptr);
  other->rid = kv::sip::reg_record().rid + 1;
  ua_ev_reg_event_handle(other);
  eXosip_event_free(other);
  EXPECT_EQ(kv::sip::reg_record().reg_state, 2);
  EXPECT_TRUE(reports_.results.empty());
}

TEST_F(RegistrationTable, UnregisterTwiceSendsOnce) {
  kv::test::SipUdpPeer registrar;
  start(kv::test::sdk_config(registrar.port()));
  EXPECT_EQ(ui_unregister(), 0) << "not registered: nothing to do";
  ASSERT_EQ(ui_register(), 0);
  const std::string first = next_text(registrar, 5s);
  ASSERT_TRUE(registrar.send_to(port_, kv::test::sip_answer_of(first, "200 OK")));
  ASSERT_TRUE(reports_.wait(5s, [&] { return reports_.results.size() == 1; }));
  EXPECT_EQ(ui_unregister(), 0);
  const std::string un = next_text(registrar, 5s);
  EXPECT_EQ(kv::test::sip_header_line(un, "Expires"), "Expires: 0") << un;
  EXPECT_EQ(kv::sip::reg_record().reg_state, 3);
  EXPECT_EQ(ui_unregister(), 0);
  EXPECT_EQ(next_text(registrar, 300ms), "") << "the second sends nothing";
}

// The registrar is sipp behind the relay; the test checks what went through.
class RegistrarSipp : public kv::test::SdkTest {
 protected:
  void TearDown() override {
    if (run_.valid()) {
      const kv::test::SippRun result = run_.get();
      EXPECT_EQ(result.exit_code, 0) << result.output;
    }
    kv::test::SdkTest::TearDown();
  }

  // Starts the layer with `cfg` pointed at a relay in front of sipp running
  // `scenario` with `keys` (sipp's -key options).
  void start_with(const char* scenario, t_poc_configuration cfg, const std::string& keys = "",
                  int calls = 1) {
    start(cfg);
    const int sipp_port = kv::test::free_loopback_port();
    relay_ = std::make_unique<SipRelay>(port_, sipp_port);
    route_to(relay_->stack_facing_port());
    const std::string arguments = "-sf " + kScenarios + "/" + scenario + " -i 127.0.0.1 -p " +
                                  std::to_string(sipp_port) + " -m " + std::to_string(calls) +
                                  " -timeout 60s -timeout_error " + keys;
    run_ = std::async(std::launch::async, [arguments] { return kv::test::run_sipp(arguments); });
    kv::test::wait_until_bound(sipp_port, run_);
  }
  void start_with(const char* scenario, const std::string& keys = "", int calls = 1) {
    start_with(scenario, kv::test::sdk_config(0), keys, calls);
  }

  // The REGISTERs that reached sipp, in order, retransmissions left out.
  std::vector<std::string> registers(std::size_t at_least = 0,
                                     std::chrono::milliseconds limit = 0ms) {
    const auto of = [](const std::vector<SipRelay::Record>& records) {
      std::vector<std::string> found;
      for (const auto& r : records) {
        if (r.from != SipRelay::From::stack || r.text.rfind("REGISTER ", 0) != 0) continue;
        if (!found.empty() && kv::test::sip_header_line(found.back(), "Via") ==
                                  kv::test::sip_header_line(r.text, "Via"))
          continue;
        found.push_back(r.text);
      }
      return found;
    };
    return of(relay_->wait_for(limit, [&](const auto& r) { return of(r).size() >= at_least; }));
  }

  // Starts sipp on `scenario` (see start_with), registers, and returns the
  // reports once there is one (or after 15 s).
  std::vector<Reports::Result> register_against(const char* scenario, const std::string& keys = "",
                                                int calls = 1) {
    start_with(scenario, keys, calls);
    EXPECT_EQ(ui_register(), 0);
    return results_after(1, 15s);
  }

  std::vector<Reports::Result> results_after(std::size_t count, std::chrono::milliseconds limit) {
    reports_.wait(limit, [&] { return reports_.results.size() >= count; });
    const std::lock_guard hold(reports_.lock);
    return reports_.results;
  }

  std::unique_ptr<SipRelay> relay_;
  std::future<kv::test::SippRun> run_;
};

bool same(const std::vector<Reports::Result>& got, const std::vector<Reports::Result>& want) {
  return std::equal(
      got.begin(), got.end(), want.begin(), want.end(),
      [](const auto& a, const auto& b) { return a.op == b.op && a.status == b.status; });
}

std::string results_text(const std::vector<Reports::Result>& results) {
  std::string text;
  for (const auto& r : results) text += std::to_string(r.op) + "/" + std::to_string(r.status) + " ";
  return text;
}

// sipp checks the pre-emptive header with ereg (the parameters in order, nonce
// "", no qop) and verifyauth (the response for its password).
TEST_F(RegistrarSipp, ThePreemptiveHeaderIsAcceptedWithTheRightPassword) {
  const auto results = register_against("uas_register_preemptive.xml",
                                        std::string("-key password ") + kv::test::kPassword);
  EXPECT_TRUE(same(results, {{SIP_OP_REGISTER, 200}})) << results_text(results);
  EXPECT_EQ(kv::sip::reg_record().reg_state, 1);
}

TEST_F(RegistrarSipp, ThePreemptiveHeaderWithAWrongPasswordIsRefused) {
  const auto results = register_against("uas_register_preemptive.xml", "-key password another");
  EXPECT_TRUE(same(results, {{SIP_OP_REGISTER, 403}})) << results_text(results);
  EXPECT_EQ(kv::sip::reg_record().reg_state, 0);
}

// One case per challenge kind: the second REGISTER answers it (same Call-ID,
// CSeq + 1) with the Digest computed here.
TEST_F(RegistrarSipp, AChallengeIsAnsweredWithAndWithoutQop) {
  const struct {
    const char* scenario;
    bool qop;
    const char* answer_header;
  } cases[] = {
      {"uas_register_challenge_401.xml", false, "Authorization"},
      {"uas_register_challenge_401_qop.xml", true, "Authorization"},
      {"uas_register_challenge_407.xml", false, "Proxy-Authorization"},
  };

  for (const auto& k : cases) {
    SCOPED_TRACE(k.scenario);
    reports_.clear();
    const auto results = register_against(k.scenario);
    EXPECT_TRUE(same(results, {{SIP_OP_REGISTER, 200}})) << results_text(results);
    const auto sent = registers(2, 5s);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(kv::test::sip_header_line(sent[1], "Call-ID"),
              kv::test::sip_header_line(sent[0], "Call-ID"));
    EXPECT_EQ(kv::test::sip_header_line(sent[1], "CSeq"), "CSeq: 21 REGISTER");
    const std::string credentials = kv::test::sip_header_line(sent[1], k.answer_header);
    EXPECT_EQ(param(credentials, "username"), kv::test::kAuthId) << credentials;
    EXPECT_EQ(param(credentials, "nonce"), "c4a11e");
    EXPECT_EQ(param(credentials, "opaque"), "0p4q");
    const std::string ha1 =
        md5_hex(std::string(kv::test::kAuthId) + ":kestrivox.test:" + kv::test::kPassword);
    const std::string ha2 = md5_hex("REGISTER:sip:kestrivox.test");
    if (k.qop) {
      EXPECT_EQ(param(credentials, "qop"), "auth");
      EXPECT_EQ(param(credentials, "nc"), "00000001");
      const std::string cnonce = param(credentials, "cnonce");
      EXPECT_EQ(param(credentials, "response"),
                md5_hex(ha1 + ":c4a11e:00000001:" + cnonce + ":auth:" + ha2));
    } else {
      EXPECT_EQ(param(credentials, "qop"), "<absent>");
      EXPECT_EQ(param(credentials, "response"), md5_hex(ha1 + ":c4a11e:" + ha2));
    }
    const kv::test::SippRun result = run_.get();
    EXPECT_EQ(result.exit_code, 0) << result.output;
    SIP_SDK_destroy();
    relay_.reset();
  }
}

// At 300 s on a fast clock the registration is refreshed: the same Call-ID,
// CSeq + 1, a new branch, the remembered challenge answered with the next
// nonce count; the refresh's success reports nothing.
TEST_F(RegistrarSipp, ARefreshFollowsAt300sWithTheRememberedCredentials) {
  constexpr unsigned kScale = 50;
  ASSERT_EQ(register_against("uas_register_refresh.xml").size(), 1u);
  kv::clock::set_time_scale(kScale);
  const auto sent = registers(3, 30s);
  ASSERT_EQ(sent.size(), 3u);
  const std::string& answered = sent[1];
  const std::string& refresh = sent[2];
  EXPECT_EQ(kv::test::sip_header_line(refresh, "Call-ID"),
            kv::test::sip_header_line(answered, "Call-ID"));
  EXPECT_EQ(kv::test::sip_header_line(refresh, "CSeq"), "CSeq: 22 REGISTER");
  EXPECT_NE(kv::test::sip_header_line(refresh, "Via"), kv::test::sip_header_line(answered, "Via"));
  EXPECT_EQ(kv::test::sip_header_line(refresh, "Expires"), "Expires: 360");
  const std::string credentials = kv::test::sip_header_line(refresh, "Authorization");
  EXPECT_EQ(param(credentials, "nonce"), "r3fr35h") << credentials;
  EXPECT_EQ(param(credentials, "nc"), "00000002");
  const std::string ha1 =
      md5_hex(std::string(kv::test::kAuthId) + ":kestrivox.test:" + kv::test::kPassword);
  EXPECT_EQ(param(credentials, "response"),
            md5_hex(ha1 + ":r3fr35h:00000002:" + param(credentials, "cnonce") +
                    ":auth:" + md5_hex("REGISTER:sip:kestrivox.test")));
  const kv::test::SippRun result = run_.get();
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const auto results = results_after(2, 300ms);
  EXPECT_TRUE(same(results, {{SIP_OP_REGISTER, 200}})) << results_text(results);
}

// Challenges count from the last 2xx: four challenged refreshes in a row keep
// the registration (counted over its life the third would have removed it).
TEST_F(RegistrarSipp, FourChallengedRefreshesKeepTheRegistration) {
  ASSERT_EQ(register_against("uas_register_challenged_refreshes.xml").size(), 1u);
  kv::clock::set_time_scale(100);
  const auto sent = registers(9, 60s);
  EXPECT_EQ(sent.size(), 9u);
  const kv::test::SippRun result = run_.get();
  EXPECT_EQ(result.exit_code, 0) << result.output;
  const auto results = results_after(2, 300ms);
  EXPECT_TRUE(same(results, {{SIP_OP_REGISTER, 200}})) << results_text(results);
  EXPECT_EQ(kv::sip::reg_record().reg_state, 1);
  const int rid = kv::sip::reg_record().rid;
  eXosip_lock();
  EXPECT_EQ(eXosip_register_get_retry(rid), 0) << "still there";
  eXosip_unlock();
}

// The registrar keeps challenging: each challenge is answered, the third is
// reported and the registration removed.
TEST_F(RegistrarSipp, TheThirdChallengeInARowIsReported) {
  const auto results = register_against("uas_register_always_401.xml");
  EXPECT_TRUE(same(results, {{SIP_OP_REGISTER, 401}})) << results_text(results);
  EXPECT_EQ(kv::sip::reg_record().reg_state, 0);
  EXPECT_EQ(registers(4, 10s).size(), 4u);
  const int rid = kv::sip::reg_record().rid;
  eXosip_lock();
  EXPECT_EQ(eXosip_register_get_retry(rid), -1) << "removed";
  eXosip_unlock();
  EXPECT_NE(kv::sip::reg_record().rid, 0) << "rid is kept";
}

TEST_F(RegistrarSipp, AnUnanswerableChallengeIsReportedAtOnce) {
  const struct {
    const char* name;
    const char* params;
  } cases[] = {
      {"no nonce", ", algorithm=MD5"},
      {"not MD5", ", nonce=\"n\", algorithm=SHA-256"},
      {"a qop without auth", ", nonce=\"n\", qop=\"auth-int\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reports_.clear();
    const auto results = register_against("uas_register_unanswerable.xml",
                                          std::string("-key auth_params '") + c.params + "'");
    EXPECT_TRUE(same(results, {{SIP_OP_REGISTER, 401}})) << results_text(results);
    EXPECT_EQ(kv::sip::reg_record().reg_state, 0);
    const kv::test::SippRun result = run_.get();
    EXPECT_EQ(result.exit_code, 0) << result.output;
    EXPECT_EQ(registers().size(), 1u) << "nothing sent again";
    SIP_SDK_destroy();
    relay_.reset();
  }
}

// A 409 sends the wildcard clean-up; its 200 sends a normal REGISTER.
TEST_F(RegistrarSipp, A409IsCleanedUpAndRegisteredAgain) {
  const auto results = register_against("uas_register_409.xml", "", 3);
  EXPECT_TRUE(same(results, {{SIP_OP_REGISTER, 200}})) << results_text(results);
  const auto sent = registers(3, 5s);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(kv::test::sip_header_line(sent[1], "Contact"), "Contact: *");
  EXPECT_EQ(kv::test::sip_header_line(sent[1], "Expires"), "Expires: 0");
  EXPECT_NE(kv::test::sip_header_line(sent[2], "Contact"), "Contact: *");
  EXPECT_EQ(kv::sip::reg_record().reg_state, 1);
}

// The clean-up repeats after a second 409; the third in a row is reported.
TEST_F(RegistrarSipp, TheThird409InARowIsReported) {
  const auto results = register_against("uas_register_409_always.xml", "", 5);
  EXPECT_TRUE(same(results, {{SIP_OP_REGISTER, 409}})) << results_text(results);
  EXPECT_EQ(registers(5, 5s).size(), 5u);
  EXPECT_EQ(kv::sip::reg_record().reg_state, 0);
}

TEST_F(RegistrarSipp, A403ToTheUnregisterLeavesTheUserRegistered) {
  ASSERT_EQ(register_against("uas_register_unregister_403.xml").size(), 1u);
  ASSERT_EQ(ui_unregister(), 0);
  const auto results = results_after(2, 15s);
  EXPECT_TRUE(same(results, {{SIP_OP_REGISTER, 200}, {SIP_OP_UNREGISTER, 403}}))
      << results_text(results);
  EXPECT_EQ(kv::sip::reg_record().reg_state, 1);
}

// Logout just after login: the un-REGISTER waits for the REGISTER's answer,
// which reports nothing, and then leaves.
TEST_F(RegistrarSipp, ALogoutDuringAPendingRegisterIsNotLost) {
  start_with("uas_register_logout_pending.xml");
  ASSERT_EQ(ui_register(), 0);
  ASSERT_EQ(ui_unregister(), 0);
  EXPECT_EQ(kv::sip::reg_record().reg_state, 3);
  const auto results = results_after(1, 15s);
  EXPECT_TRUE(same(results, {{SIP_OP_UNREGISTER, 200}})) << results_text(results);
  const auto sent = registers(2, 5s);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(kv::test::sip_header_line(sent[1], "Expires"), "Expires: 0");
  EXPECT_EQ(kv::test::sip_header_line(sent[1], "CSeq"), "CSeq: 21 REGISTER");
  EXPECT_EQ(kv::sip::reg_record().reg_state, 0);
  EXPECT_EQ(results_after(2, 300ms).size(), 1u);
}

// Without an answer: one 255 when the transaction times out, and the REGISTER
// goes again about 120 s after the first started (on a clock 20 times fast).
TEST_F(RegistrarSipp, NoAnswerReportsOneTimeOutAndSendsAgainAfter120s) {
  constexpr unsigned kScale = 20;
  start_with("uas_register_silent.xml");
  kv::clock::set_time_scale(kScale);
  ASSERT_EQ(ui_register(), 0);
  const auto results = results_after(1, 15s);
  EXPECT_TRUE(same(results, {{SIP_OP_REGISTER, 255}})) << results_text(results);
  const auto records = relay_->wait_for(30s, [](const auto& r) {
    return std::count_if(r.begin(), r.end(), [](const SipRelay::Record& x) {
             return x.text.find("CSeq: 21 REGISTER") != std::string::npos;
           }) > 0;
  });
  std::optional<std::chrono::steady_clock::time_point> first;
  std::optional<std::chrono::steady_clock::time_point> again;
  for (const auto& r : records) {
    if (r.from != SipRelay::From::stack) continue;
    if (!first && r.text.find("CSeq: 20 REGISTER") != std::string::npos) first = r.at;
    if (!again && r.text.find("CSeq: 21 REGISTER") != std::string::npos) again = r.at;
  }
  ASSERT_TRUE(first && again);
  const auto nominal =
      std::chrono::duration_cast<std::chrono::milliseconds>(*again - *first).count() * kScale;
  EXPECT_GE(nominal, 120000);
  EXPECT_LE(nominal, 120000 + 40000);
  const auto after = results_after(2, 15s);
  EXPECT_TRUE(same(after, {{SIP_OP_REGISTER, 255}, {SIP_OP_REGISTER, 200}})) << results_text(after);
}

}  // namespace
