// Publications and subscriptions through the whole SIP layer with sipp as the
// PoC server (registrar, presence server, presence list server) behind the relay,
// which checks our compressed frames and records what sipp was given.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dm/dm_xdmc.h"
#include "sip/sip_presence.h"
#include "sip/sip_register.h"
#include "sip/stack/sip_stack.h"
#include "support/sip_relay.h"
#include "support/sip_sipp.h"
#include "tests/sip/session_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::sip_header_line;
using kv::test::SipRelay;

const std::string kScenarios = KV_SIP_SCENARIOS;

struct Notified {
  int sid;
  int kind;
  std::vector<std::string> texts;
};
std::mutex g_notified_lock;
std::condition_variable g_notified_changed;
std::vector<Notified> g_notified;

}  // namespace

// This binary's own receiver of the notification bodies in place of the data
// management side's (which takes them and does nothing), so that the test sees
// what the SIP layer hands over.
int dm_xdmc_notify(void* context, std::int32_t kind, char** texts, std::int32_t count) {
  Notified n{static_cast<int>(reinterpret_cast<std::intptr_t>(context)), kind, {}};
  for (std::int32_t i = 0; i < count; ++i) n.texts.emplace_back(texts[i]);
  const std::lock_guard hold(g_notified_lock);
  g_notified.push_back(n);
  g_notified_changed.notify_all();
  return 0;
}

namespace {

void on_publish(int kind, int status) {
  kv::test::g_reports->add("publish " + std::to_string(kind) + " " + std::to_string(status));
}
void on_subscribe(int sid, int kind, int status) {
  kv::test::g_reports->add("subscribe " + std::to_string(sid) + " " + std::to_string(kind) + " " +
                           std::to_string(status));
}

std::string first_line(const std::string& text) { return text.substr(0, text.find("\r\n")); }

long cseq_number(const std::string& text) {
  const std::string line = sip_header_line(text, "CSeq");
  return line.size() > 6 ? std::strtol(line.c_str() + 6, nullptr, 10) : -1;
}

class PresenceWithSipp : public kv::test::Sessions {
 protected:
  void SetUp() override {
    Sessions::SetUp();
    sipp_port_ = kv::test::free_loopback_port();
    relay_ = std::make_unique<SipRelay>(port_, sipp_port_);
    t_poc_cfg_modify server{};
    server.cfgType = PoC_cfg_server;
    std::strcpy(server.part.server.proxy_ip, "127.0.0.1");
    server.part.server.proxy_port = static_cast<std::uint16_t>(relay_->stack_facing_port());
    ASSERT_EQ(PoC_configuration_modify(server), 0);
    SIP_SDK_set_callback(6, reinterpret_cast<t_sip_any_callback>(on_publish));
    SIP_SDK_set_callback(7, reinterpret_cast<t_sip_any_callback>(on_subscribe));
    const std::lock_guard hold(g_notified_lock);
    g_notified.clear();
  }
  void TearDown() override {
    if (run_.valid()) expect_sipp_passed();
    kv::clock::set_time_scale(1);
    relay_.reset();
    Sessions::TearDown();
  }

  void start_sipp(const char* scenario, int calls, const std::string& keys = "") {
    const std::string args = "-sf " + kScenarios + "/" + scenario + " -i 127.0.0.1 -p " +
                             std::to_string(sipp_port_) + " -m " + std::to_string(calls) +
                             " -timeout 30s -timeout_error -key relay " +
                             std::to_string(relay_->stack_facing_port()) + " -key stack " +
                             std::to_string(port_) + " " + keys;
    run_ = std::async(std::launch::async, [args] { return kv::test::run_sipp(args); });
    kv::test::wait_until_bound(sipp_port_, run_);
  }

  void expect_sipp_passed() {
    const kv::test::SippRun result = run_.get();
    std::string seen;
    for (const auto& r : relay_->records())
      seen += (r.from == SipRelay::From::stack ? "> " : "< ") + first_line(r.text) + "\n";
    EXPECT_EQ(result.exit_code, 0) << result.output << seen << reports.all();
    EXPECT_EQ(relay_->unframed_from_stack(), 0);
  }

  // The requests of `method` that reached sipp, in order, retransmissions left
  // out; waits at most `limit` for `at_least` of them.
  std::vector<std::string> requests(const std::string& method, std::size_t at_least = 0,
                                    std::chrono::milliseconds limit = 0ms) {
    const auto of = [&](const std::vector<SipRelay::Record>& records) {
      std::vector<std::string> found;
      for (const auto& r : records) {
        if (r.from != SipRelay::From::stack || r.text.rfind(method + " ", 0) != 0) continue;
        const std::string text = r.text.substr(0, r.text.find('\0'));
        if (!found.empty() && sip_header_line(found.back(), "Via") == sip_header_line(text, "Via"))
          continue;
        found.push_back(text);
      }
      return found;
    };
    return of(relay_->wait_for(limit, [&](const auto& r) { return of(r).size() >= at_least; }));
  }

  bool wait_count(const std::string& line, int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock hold(reports.lock);
    return reports.changed.wait_for(hold, limit, [&] {
      int seen = 0;
      for (const auto& l : reports.lines) seen += l == line ? 1 : 0;
      return seen >= n;
    });
  }

  static int publications() {
    eXosip_lock();
    const int n = eXosip_publish_count();
    eXosip_unlock();
    return n;
  }

  int sipp_port_ = 0;
  std::unique_ptr<SipRelay> relay_;
  std::future<kv::test::SippRun> run_;
};

TEST_F(PresenceWithSipp, ASecondPublishNamesTheTagAndEachTypeIsAPublicationOfItsOwn) {
  start_sipp("uas_publish.xml", 3);
  ASSERT_EQ(ui_to_presence_publish(SIP_PUB_POC_SETTINGS), 0);
  ASSERT_TRUE(wait_count("publish 1 200", 1)) << reports.all();
  ASSERT_EQ(ui_to_presence_publish(SIP_PUB_POC_SETTINGS), 0);
  ASSERT_TRUE(wait_count("publish 1 200", 2)) << reports.all();
  ASSERT_EQ(ui_to_presence_publish(SIP_PUB_PRESENCE), 0);
  ASSERT_TRUE(wait_count("publish 2 200", 1)) << reports.all();
  expect_sipp_passed();

  const std::vector<std::string> sent = requests("PUBLISH");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sip_header_line(sent[0], "SIP-If-Match"), "");
  EXPECT_EQ(sip_header_line(sent[1], "Event"), "Event: poc-settings");
  EXPECT_EQ(sip_header_line(sent[1], "SIP-If-Match"), "SIP-If-Match: etag-1");
  EXPECT_EQ(cseq_number(sent[1]), cseq_number(sent[0]) + 1);
  EXPECT_EQ(sip_header_line(sent[2], "Event"), "Event: presence");
  EXPECT_EQ(sip_header_line(sent[2], "SIP-If-Match"), "") << "a publication of its own";
  EXPECT_EQ(publications(), 2);
}

TEST_F(PresenceWithSipp, A412DropsTheTagAndA423TakesMinExpires) {
  start_sipp("uas_publish_412_423.xml", 2);
  ASSERT_EQ(ui_to_presence_publish(SIP_PUB_PRESENCE), 0);
  ASSERT_TRUE(wait_count("publish 2 200", 1)) << reports.all();
  ASSERT_EQ(ui_to_presence_publish(SIP_PUB_PRESENCE), 0);
  EXPECT_TRUE(wait_count("publish 2 412", 1)) << reports.all();
  EXPECT_TRUE(wait_count("publish 2 423", 1)) << reports.all();
  ASSERT_TRUE(wait_count("publish 2 200", 2)) << reports.all();
  expect_sipp_passed();

  const std::vector<std::string> sent = requests("PUBLISH");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sip_header_line(sent[1], "SIP-If-Match"), "SIP-If-Match: etag-1");
  for (std::size_t i = 2; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sip_header_line(sent[i], "Call-ID"), sip_header_line(sent[1], "Call-ID"));
    EXPECT_EQ(cseq_number(sent[i]), cseq_number(sent[i - 1]) + 1);
  }
  EXPECT_EQ(sip_header_line(sent[2], "SIP-If-Match"), "") << "after the 412";
  // After the 423 the publication's tag, which the 412 left it, goes again.
  EXPECT_EQ(sip_header_line(sent[3], "SIP-If-Match"), "SIP-If-Match: etag-1");
  EXPECT_EQ(sip_header_line(sent[3], "Expires"), "Expires: 7200");
}

TEST_F(PresenceWithSipp, AListSubscriptionItsNotifyAndItsRefresh) {
  start_sipp("uas_subscribe_presence.xml", 1);
  int sid = 0;
  ASSERT_EQ(ui_to_presence_subscribe(&sid, SIP_SUB_PRESENCE, 0), 0);
  ASSERT_TRUE(reports.wait_for("subscribe " + std::to_string(sid) + " 1 200", 10s))
      << reports.all();
  {
    // The parts after the list document reach the data-management side as
    // they were sent.
    std::unique_lock hold(g_notified_lock);
    ASSERT_TRUE(g_notified_changed.wait_for(hold, 10s, [] { return !g_notified.empty(); }));
    ASSERT_EQ(g_notified.size(), 1u);
    EXPECT_EQ(g_notified[0].sid, sid);
    EXPECT_EQ(g_notified[0].kind, SIP_SUB_PRESENCE);
    EXPECT_EQ(g_notified[0].texts,
              (std::vector<std::string>{"<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
                                        "entity=\"sip:bob@poc.kestrivox.net\"/>",
                                        "<presence xmlns=\"urn:ietf:params:xml:ns:pidf\" "
                                        "entity=\"sip:carol@poc.kestrivox.net\"/>"}));
  }
  kv::clock::set_time_scale(1000);  // the refresh is due 60 s before 3600 s: 3.54 s
  const std::vector<std::string> sent = requests("SUBSCRIBE", 2, 15s);
  kv::clock::set_time_scale(1);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(first_line(sent[1]), "SUBSCRIBE sip:presence@poc.kestrivox.net SIP/2.0");
  EXPECT_EQ(sip_header_line(sent[1], "Route"), sip_header_line(sent[0], "Route"));
  EXPECT_EQ(sip_header_line(sent[1], "Route"),
            "Route: <sip:127.0.0.1:" + std::to_string(relay_->stack_facing_port()) + ";lr>");
  EXPECT_EQ(sip_header_line(sent[1], "Supported"), "Supported: eventlist");
  EXPECT_EQ(sip_header_line(sent[1], "Accept"), sip_header_line(sent[0], "Accept"));
  EXPECT_TRUE(wait_count("subscribe " + std::to_string(sid) + " 1 200", 2)) << reports.all();
  expect_sipp_passed();
}

TEST_F(PresenceWithSipp, A404RemovesSilentlyAndA403IsReportedThenDropped) {
  start_sipp("uas_subscribe_refused.xml", 2);
  const struct {
    int status;
    std::vector<std::string> reports;
  } cases[] = {{404, {}}, {403, {" 1 403", " 1 481"}}};  // in sipp's order
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    {
      const std::lock_guard hold(reports.lock);
      reports.lines.clear();
    }
    int sid = 0;
    ASSERT_EQ(ui_to_presence_subscribe(&sid, SIP_SUB_PRESENCE, 0), 0);
    for (const std::string& r : c.reports)
      EXPECT_TRUE(reports.wait_for("subscribe " + std::to_string(sid) + r)) << reports.all();
    // Until the answer is in, the subscription is the stack's.
    ASSERT_TRUE(relay_
                    ->wait_for(5s,
                               [&](const auto& records) {
                                 for (const auto& r : records)
                                   if (r.from == SipRelay::From::peer &&
                                       r.text.rfind("SIP/2.0 " + std::to_string(c.status), 0) == 0)
                                     return true;
                                 return false;
                               })
                    .size() > 0);
    std::this_thread::sleep_for(200ms);
    {
      const std::lock_guard hold(reports.lock);
      std::vector<std::string> want;
      for (const std::string& r : c.reports) want.push_back("subscribe " + std::to_string(sid) + r);
      EXPECT_EQ(reports.lines, want) << "in this order, nothing else";
    }
    EXPECT_EQ(ui_to_presence_unsubscribe(sid), -3) << "removed";
  }
  expect_sipp_passed();
}

// A publication refreshes itself until the un-REGISTER removes it: after that
// the server sees no PUBLISH (none to end it either), and the next one starts
// a publication of its own.
TEST_F(PresenceWithSipp, UnregisterRemovesThePublications) {
  t_poc_cfg_modify user{};
  user.cfgType = PoC_cfg_user;
  user.part.user = kv::sip::poc_config().user;
  user.part.user.poc_settings_expires = 120;  // refreshed at 60 s
  ASSERT_EQ(PoC_configuration_modify(user), 0);
  start_sipp("uas_register_publish.xml", 3);
  ASSERT_EQ(ui_register(), 0);
  ASSERT_TRUE(reports.wait_for("result -1 12 200", 10s)) << reports.all();
  ASSERT_EQ(ui_to_presence_publish(SIP_PUB_POC_SETTINGS), 0);
  ASSERT_TRUE(wait_count("publish 1 200", 1)) << reports.all();
  kv::clock::set_time_scale(100);
  EXPECT_TRUE(wait_count("publish 1 200", 2)) << "refreshed: " << reports.all();
  kv::clock::set_time_scale(1);
  std::vector<std::string> sent = requests("PUBLISH");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sip_header_line(sent[1], "SIP-If-Match"), "SIP-If-Match: etag-2");

  ASSERT_EQ(ui_unregister(), 0);
  ASSERT_TRUE(reports.wait_for("result -1 13 200", 10s)) << reports.all();
  EXPECT_EQ(publications(), 0);
  kv::clock::set_time_scale(100);
  std::this_thread::sleep_for(1500ms);  // 150 s nominal: two refresh points passed
  kv::clock::set_time_scale(1);
  EXPECT_EQ(requests("PUBLISH").size(), 2u) << "nothing after the un-REGISTER";

  user.part.user.poc_settings_expires = 3600;  // sipp waits for no refresh of this one
  ASSERT_EQ(PoC_configuration_modify(user), 0);
  ASSERT_EQ(ui_to_presence_publish(SIP_PUB_POC_SETTINGS), 0);
  ASSERT_TRUE(wait_count("publish 1 200", 3)) << reports.all();
  expect_sipp_passed();
  sent = requests("PUBLISH");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sip_header_line(sent[2], "SIP-If-Match"), "") << "a new publication";
  EXPECT_NE(sip_header_line(sent[2], "Call-ID"), sip_header_line(sent[0], "Call-ID"));
  const std::vector<std::string> registers = requests("REGISTER");
  ASSERT_EQ(registers.size(), 2u);
  EXPECT_EQ(sip_header_line(registers[1], "Expires"), "Expires: 0");
}

}  // namespace
