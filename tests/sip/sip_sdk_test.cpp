#include "sip/sip_sdk.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sip/poc_configuration.h"
#include "sip/sip_callbacks.h"
#include "sip/stack/sip_stack.h"
#include "sip/stack/stack_internal.h"
#include "support/loopback.h"
#include "support/openssl_md5.h"
#include "support/sip_udp_peer.h"
#include "support/sip_wire.h"
#include "tests/sip/stack_fixture.h"

namespace {

using namespace std::chrono_literals;

t_poc_configuration config_on(int port) {
  t_poc_configuration cfg{};
  std::strcpy(cfg.user.username, "alice");
  std::strcpy(cfg.user.local_ip, "127.0.0.1");
  cfg.user.sip_port = static_cast<std::uint16_t>(port);
  return cfg;
}

// What the stack thread reported, collected for the test thread.
struct Seen {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> call_ids;
  std::vector<int> results;        // op * 1000 + status
  std::vector<int> registrations;  // event type * 1000 + answer status
  std::thread::id thread;
  bool exception = false;
  std::optional<int> destroy_result;  // SIP_SDK_destroy called from a turn
  int started_after = -1;

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, 5s, pred);
  }
};
Seen* g_seen = nullptr;

void on_stateless(eXosip_event_t* event) {
  const std::lock_guard hold(g_seen->lock);
  g_seen->call_ids.push_back(kv::test::call_id_of(event->request));
  g_seen->thread = std::this_thread::get_id();
  g_seen->changed.notify_all();
}

void on_registration(eXosip_event_t* event) {
  const std::lock_guard hold(g_seen->lock);
  g_seen->registrations.push_back(event->type * 1000 +
                                  (event->response != nullptr ? event->response->status_code : 0));
  g_seen->changed.notify_all();
}

void on_result(int session, int op, int status, const char* contact) {
  const std::lock_guard hold(g_seen->lock);
  EXPECT_EQ(session, -1);
  EXPECT_EQ(contact, nullptr);
  g_seen->results.push_back(op * 1000 + status);
  g_seen->changed.notify_all();
}

void on_exception() {
  const std::lock_guard hold(g_seen->lock);
  g_seen->exception = true;
  g_seen->changed.notify_all();
}

void destroy_in_turn() {
  const int result = SIP_SDK_destroy();
  const std::lock_guard hold(g_seen->lock);
  if (!g_seen->destroy_result.has_value()) {
    g_seen->destroy_result = result;
    g_seen->started_after = kv::sip::sip_state().started;
    g_seen->changed.notify_all();
  }
}

class SipSdk : public ::testing::Test {
 protected:
  // Configures, initialises and starts the layer on a port that was free a
  // moment ago; a parallel test may take it between the probe and the bind, so
  // a failed start tries another. `between` runs after each init. The port.
  int start_on_free_port(t_poc_configuration cfg, const std::function<void()>& between = {}) {
    for (int attempt = 0; attempt < 20; ++attempt) {
      const int port = kv::test::free_loopback_port();
      cfg.user.sip_port = static_cast<std::uint16_t>(port);
      EXPECT_EQ(PoC_configuration_init(cfg), 0);
      EXPECT_EQ(SIP_SDK_init(), 0);
      if (between) between();
      if (SIP_SDK_start() == 0) return port;
    }
    ADD_FAILURE() << "no free port for the SIP layer";
    return 0;
  }
  void SetUp() override { g_seen = &seen_; }
  void TearDown() override {
    SIP_SDK_destroy();
    kv::clock::set_time_scale(1);
    kv::sip::set_event_handler(kv::sip::EventFamily::stateless, nullptr);
    kv::sip::set_event_handler(kv::sip::EventFamily::registration, nullptr);
    g_seen = nullptr;
  }
  Seen seen_;
};

TEST_F(SipSdk, EachStepNeedsTheOneBefore) {
  SIP_SDK_destroy();
  EXPECT_EQ(SIP_SDK_start(), -1) << "start before init";
  EXPECT_EQ(SIP_SDK_process_event(), -1) << "pump before start";
  EXPECT_EQ(SIP_SDK_state_check(), -1);
  EXPECT_EQ(eXosip_running(), false) << "no socket, no thread";
  EXPECT_EQ(SIP_SDK_init(), -1) << "init before a configuration";
}

TEST_F(SipSdk, StartsStopsAndKeepsCallbacksUntilTheNextInit) {
  const int port = start_on_free_port(config_on(0));
  ASSERT_NE(port, 0);
  EXPECT_EQ(SIP_SDK_state_check(), 0);
  EXPECT_EQ(kv::sip::sip_state().started, 1);
  char via[16] = {};
  eXosip_guess_ip_for_via(AF_INET6, via, sizeof via);
  EXPECT_STREQ(via, "127.0.0.1") << "the configured address, whatever the family";

  EXPECT_EQ(SIP_SDK_set_callback(10, nullptr), -1);
  EXPECT_EQ(SIP_SDK_set_callback(-1, nullptr), -1);
  EXPECT_EQ(SIP_SDK_set_callback(0, reinterpret_cast<t_sip_any_callback>(on_result)), 0);
  EXPECT_EQ(SIP_SDK_set_callback(8, reinterpret_cast<t_sip_any_callback>(on_exception)), 0);
  EXPECT_EQ(SIP_SDK_destroy(), 0);
  EXPECT_EQ(SIP_SDK_state_check(), -1);
  const t_sip_state state = kv::sip::sip_state();
  EXPECT_EQ(state.configured + state.initialised + state.started, 0);
  EXPECT_NE(kv::sip::sip_callbacks().On_Result, nullptr) << "destroy keeps the table";

  ASSERT_EQ(PoC_configuration_init(config_on(port)), 0);
  ASSERT_EQ(SIP_SDK_init(), 0);
  EXPECT_EQ(kv::sip::sip_callbacks().On_Result, nullptr) << "init clears it";
  EXPECT_EQ(kv::sip::sip_callbacks().On_Reserved, nullptr);
  ASSERT_EQ(SIP_SDK_start(), 0) << "the same port again after a clean stop";
}

TEST_F(SipSdk, APortInUseFailsTheStartAndShutsTheStackDown) {
  kv::test::SipUdpPeer squatter;
  ASSERT_EQ(PoC_configuration_init(config_on(squatter.port())), 0);
  ASSERT_EQ(SIP_SDK_init(), 0);
  EXPECT_EQ(SIP_SDK_start(), -1);
  EXPECT_EQ(SIP_SDK_state_check(), -1);
  EXPECT_FALSE(eXosip_running());
  EXPECT_EQ(eXosip_init(), 0) << "the stack was shut down, so it initialises again";
  eXosip_quit();
}

TEST_F(SipSdk, ThePumpHandsEventsToTheirFamilyOnTheStackThread) {
  const int port = start_on_free_port(config_on(0), [&] {
    kv::sip::set_event_handler(kv::sip::EventFamily::stateless, on_stateless);
  });
  ASSERT_NE(port, 0);
  kv::test::SipUdpPeer peer;
  ASSERT_TRUE(peer.send_to(port, kv::test::peer_request("OPTIONS", peer.port(), "first")));
  ASSERT_TRUE(peer.send_to(port, kv::test::peer_request("OPTIONS", peer.port(), "second")));
  ASSERT_TRUE(seen_.wait([&] { return seen_.call_ids.size() == 2; }));
  const std::lock_guard hold(seen_.lock);
  EXPECT_EQ(seen_.call_ids, (std::vector<std::string>{"first", "second"}));
  EXPECT_NE(seen_.thread, std::this_thread::get_id());
  EXPECT_EQ(eXosip_event_count(), 0);
}

// A keep-alive the stack cannot send in its own turn reaches the layer above as
// a timed-out registration.
TEST_F(SipSdk, AFailedKeepAliveReportsARegisterTimeOut) {
  const int port = start_on_free_port(config_on(0), [&] {
    ASSERT_EQ(SIP_SDK_set_callback(0, reinterpret_cast<t_sip_any_callback>(on_result)), 0);
    kv::clock::set_time_scale(1000);  // a keep-alive every 30 ms
  });
  ASSERT_NE(port, 0);
  {
    kv::sipstack::Stack& s = kv::sipstack::stack();
    const std::lock_guard lock(s.lock);
    kv::sipstack::Registration reg;
    reg.rid = 1;
    reg.learned = kv::test::loopback_address(6096);
    reg.learned.sin_addr.s_addr = htonl(INADDR_BROADCAST);  // refused without SO_BROADCAST
    reg.learned_len = sizeof reg.learned;
    s.registrations.push_back(reg);
  }
  ASSERT_TRUE(seen_.wait([&] { return !seen_.results.empty(); }));
  const std::lock_guard hold(seen_.lock);
  EXPECT_EQ(seen_.results.front(), SIP_OP_REGISTER * 1000 + SIP_STATUS_TIMEOUT);
}

TEST_F(SipSdk, ADeadStackThreadIsReportedAndSeenByTheStateCheck) {
  const int port = start_on_free_port(config_on(0), [&] {
    ASSERT_EQ(SIP_SDK_set_callback(SIP_CB_SIP_EXCEPTION,
                                   reinterpret_cast<t_sip_any_callback>(on_exception)),
              0);
  });
  ASSERT_NE(port, 0);
  // The socket disappears under the stack: its next wait fails.
  eXosip_lock();
  const int fd = kv::sipstack::stack().udp_fd;
  eXosip_unlock();
  ASSERT_EQ(close(fd), 0);
  ASSERT_TRUE(seen_.wait([&] { return seen_.exception; }));
  EXPECT_TRUE(kv::sipstack::wait_for_turns(5s, [](auto&) { return !eXosip_running(); }));
  EXPECT_EQ(kv::sip::sip_state().started, 1) << "the flags stay";
  EXPECT_EQ(SIP_SDK_state_check(), -1) << "but the check sees the thread is gone";
}

// The stack thread cannot stop itself: a destroy from there is refused and
// says so, and the stack stays as it was.
TEST_F(SipSdk, ADestroyOnTheStackThreadIsRefused) {
  const int port = start_on_free_port(config_on(0));
  ASSERT_NE(port, 0);
  eXosip_set_turn_hooks(destroy_in_turn, nullptr);
  kv::sipstack::wake(kv::sipstack::stack());
  ASSERT_TRUE(seen_.wait([&] { return seen_.destroy_result.has_value(); }));
  {
    const std::lock_guard hold(seen_.lock);
    EXPECT_EQ(*seen_.destroy_result, -1);
    EXPECT_EQ(seen_.started_after, 1) << "the flags stay";
  }
  EXPECT_EQ(SIP_SDK_state_check(), 0) << "the stack still runs";
  EXPECT_EQ(SIP_SDK_destroy(), 0) << "from another thread it stops";
  EXPECT_FALSE(eXosip_running());
}

int open_descriptors() {
  return static_cast<int>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                        std::filesystem::directory_iterator()));
}

bool same_table(const t_sip_callbacks& a, const t_sip_callbacks& b) {
  return a.On_Result == b.On_Result && a.On_IncomingCall == b.On_IncomingCall &&
         a.On_MessageRecv == b.On_MessageRecv && a.On_MessageSent == b.On_MessageSent &&
         a.On_CallReleased == b.On_CallReleased && a.On_SessionUpdated == b.On_SessionUpdated &&
         a.On_PublishResult == b.On_PublishResult && a.On_SubscribeResult == b.On_SubscribeResult &&
         a.On_Reserved == b.On_Reserved;
}

TEST_F(SipSdk, AStartBeforeInitOpensNoSocket) {
  ASSERT_EQ(PoC_configuration_init(config_on(kv::test::free_loopback_port())), 0);
  const int before = open_descriptors();
  EXPECT_EQ(SIP_SDK_start(), -1);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_FALSE(eXosip_running());
}

TEST_F(SipSdk, AnUnknownCallbackTypeChangesNothing) {
  ASSERT_EQ(PoC_configuration_init(config_on(kv::test::free_loopback_port())), 0);
  ASSERT_EQ(SIP_SDK_init(), 0);
  for (int type = 0; type <= 8; ++type)
    ASSERT_EQ(SIP_SDK_set_callback(type, reinterpret_cast<t_sip_any_callback>(on_exception)), 0);
  const t_sip_callbacks before = kv::sip::sip_callbacks();
  for (const int type : {10, 11, -1}) {
    SCOPED_TRACE(type);
    EXPECT_EQ(SIP_SDK_set_callback(type, reinterpret_cast<t_sip_any_callback>(on_result)), -1);
    EXPECT_EQ(SIP_SDK_set_callback(type, nullptr), -1);
    EXPECT_TRUE(same_table(kv::sip::sip_callbacks(), before));
  }
}

// Each call of the pump hands on one queued event, in order; the stack's own
// turns are kept out of it so that only the test pumps.
TEST_F(SipSdk, ThePumpTakesOneEventPerCall) {
  const int port = start_on_free_port(config_on(0), [&] {
    kv::sip::set_event_handler(kv::sip::EventFamily::stateless, on_stateless);
  });
  ASSERT_NE(port, 0);
  eXosip_set_turn_hooks(nullptr, nullptr);
  kv::sipstack::wake(kv::sipstack::stack());  // a turn that surely runs without the pump
  kv::test::SipUdpPeer peer;
  for (const char* id : {"p1", "p2"})
    ASSERT_TRUE(peer.send_to(port, kv::test::peer_request("OPTIONS", peer.port(), id)));
  EXPECT_TRUE(kv::sipstack::wait_for_turns(5s, [](auto&) { return eXosip_event_count() >= 2; }));
  ASSERT_EQ(eXosip_event_count(), 2);
  const std::vector<std::vector<std::string>> after_each = {{"p1"}, {"p1", "p2"}, {"p1", "p2"}};
  for (const auto& expected : after_each) {
    EXPECT_EQ(SIP_SDK_process_event(), 0);
    const std::lock_guard hold(seen_.lock);
    EXPECT_EQ(seen_.call_ids, expected);
  }
  EXPECT_EQ(eXosip_event_count(), 0);
}

// Builds and sends one request under the stack lock, as the layer above does.
int send_options(int peer_port) {
  eXosip_lock();
  osip_message_t* msg = nullptr;
  const std::string to = "<sip:bob@127.0.0.1:" + std::to_string(peer_port) + ">";
  int result =
      eXosip_message_build_request(&msg, "OPTIONS", to.c_str(), "<sip:alice@127.0.0.1>", nullptr);
  if (result == 0) result = eXosip_message_send_request(msg);
  eXosip_unlock();
  return result;
}

// The restored text of the next SIP datagram `peer` receives, its NUL cut.
std::string next_text(kv::test::SipUdpPeer& peer) {
  const auto datagram = peer.receive(10s);
  if (!datagram.has_value()) return "";
  std::string text = kv::test::sip_wire_decode(datagram->bytes).value_or("");
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return text;
}

TEST_F(SipSdk, TheUserAgentOfTheSettingsReachesTheWire) {
  const struct {
    const char* name;
    const char* configured;
    const char* on_the_wire;
  } cases[] = {
      {"its own text", "Walkie/7.1 (test)", "\r\nUser-Agent: Walkie/7.1 (test)\r\n"},
      {"an empty one keeps the default", "", "\r\nUser-Agent: Vu-orb Client v1.0\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t_poc_configuration cfg = config_on(0);
    std::strcpy(cfg.user.user_agent, c.configured);
    ASSERT_NE(start_on_free_port(cfg), 0);
    kv::test::SipUdpPeer peer;
    ASSERT_EQ(send_options(peer.port()), 0);
    const std::string text = next_text(peer);
    EXPECT_EQ(text.rfind("OPTIONS ", 0), 0u) << text;
    EXPECT_NE(text.find(c.on_the_wire), std::string::npos) << text;
    EXPECT_EQ(SIP_SDK_destroy(), 0);
  }
}

std::string md5_hex(const std::string& text) { return kv::test::openssl_md5_hex(text); }

// A quoted parameter of a credentials header: name="value".
std::string quoted_param(const std::string& header, const std::string& name) {
  const std::size_t at = header.find(" " + name + "=\"");
  if (at == std::string::npos) return "<absent>";
  const std::size_t start = at + name.size() + 3;
  return header.substr(start, header.find('"', start) - start);
}

// After a modify of the user part the stack holds one credential: the new
// password for the configured domain. A challenge of that realm is answered with
// it (the Digest computed here from the RFC 2617 formula); one of another realm
// goes unanswered.
TEST_F(SipSdk, TheCredentialAfterAModifyAnswersAChallengeOfItsRealm) {
  const struct {
    const char* name;
    const char* realm;
    bool answered;
  } cases[] = {
      {"a challenge of the configured domain", "kestrivox.test", true},
      {"a challenge of another realm", "elsewhere.test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen_.registrations.clear();
    t_poc_configuration cfg = config_on(0);
    std::strcpy(cfg.user.auth_id, "alice-id");
    std::strcpy(cfg.user.password, "before");
    std::strcpy(cfg.server.domain, "kestrivox.test");
    ASSERT_NE(start_on_free_port(cfg,
                                 [] {
                                   kv::sip::set_event_handler(kv::sip::EventFamily::registration,
                                                              on_registration);
                                 }),
              0);
    t_poc_cfg_modify modify{};
    modify.part.user = kv::sip::poc_config().user;
    std::strcpy(modify.part.user.password, "after");
    modify.cfgType = PoC_cfg_user;
    ASSERT_EQ(PoC_configuration_modify(modify), 0);

    kv::test::SipUdpPeer registrar;
    eXosip_lock();
    osip_message_t* reg = nullptr;
    const int rid = eXosip_register_build_initial_register(
        "<sip:alice@kestrivox.test>", "sip:kestrivox.test", "<sip:alice@127.0.0.1>", 360, &reg);
    ASSERT_GT(rid, 0);
    const std::string route = "<sip:127.0.0.1:" + std::to_string(registrar.port()) + ";lr>";
    ASSERT_EQ(osip_message_set_route(reg, route.c_str()), 0);
    ASSERT_EQ(eXosip_register_send_register(rid, reg), 0);
    eXosip_unlock();

    const std::string first = next_text(registrar);
    ASSERT_EQ(first.rfind("REGISTER sip:kestrivox.test SIP/2.0\r\n", 0), 0u) << first;
    ASSERT_TRUE(registrar.send_to(
        kv::sip::poc_config().user.sip_port,
        kv::test::sip_answer_of(first, "401 Unauthorized",
                                std::string("WWW-Authenticate: Digest realm=\"") + c.realm +
                                    "\", nonce=\"5a1t3d\", opaque=\"0p4q\", algorithm=MD5\r\n")));
    if (c.answered) {
      const std::string second = next_text(registrar);
      ASSERT_EQ(second.rfind("REGISTER sip:kestrivox.test SIP/2.0\r\n", 0), 0u) << second;
      EXPECT_EQ(kv::test::sip_header_line(second, "CSeq"), "CSeq: 21 REGISTER");
      EXPECT_NE(kv::test::sip_header_line(second, "Via"), kv::test::sip_header_line(first, "Via"))
          << "a new branch";
      EXPECT_EQ(kv::test::sip_header_line(second, "Call-ID"),
                kv::test::sip_header_line(first, "Call-ID"));
      const std::string credentials = kv::test::sip_header_line(second, "Authorization");
      EXPECT_EQ(credentials.rfind("Authorization: Digest ", 0), 0u) << credentials;
      EXPECT_EQ(quoted_param(credentials, "username"), "alice-id");
      EXPECT_EQ(quoted_param(credentials, "realm"), "kestrivox.test");
      EXPECT_EQ(quoted_param(credentials, "nonce"), "5a1t3d");
      EXPECT_EQ(quoted_param(credentials, "uri"), "sip:kestrivox.test");
      EXPECT_EQ(quoted_param(credentials, "opaque"), "0p4q");
      const std::string ha1 = md5_hex("alice-id:kestrivox.test:after");
      const std::string ha2 = md5_hex("REGISTER:sip:kestrivox.test");
      EXPECT_EQ(quoted_param(credentials, "response"), md5_hex(ha1 + ":5a1t3d:" + ha2))
          << "the password of the modify";
      ASSERT_TRUE(registrar.send_to(kv::sip::poc_config().user.sip_port,
                                    kv::test::sip_answer_of(second, "200 OK", "Expires: 360\r\n")));
      EXPECT_TRUE(seen_.wait([&] { return seen_.registrations.size() == 2; }));
      const std::lock_guard hold(seen_.lock);
      EXPECT_EQ(seen_.registrations, (std::vector<int>{SIP_EVT_REG_FAILURE * 1000 + 401,
                                                       SIP_EVT_REG_SUCCESS * 1000 + 200}));
    } else {
      // The turn that hands the 401 on has run its automatic actions before the
      // handler sees it: any re-sent REGISTER would leave before this request.
      ASSERT_TRUE(seen_.wait([&] { return !seen_.registrations.empty(); }));
      ASSERT_EQ(send_options(registrar.port()), 0);
      const std::string next = next_text(registrar);
      EXPECT_EQ(next.rfind("OPTIONS ", 0), 0u) << next;
    }
    EXPECT_EQ(SIP_SDK_destroy(), 0);
  }
}

}  // namespace
