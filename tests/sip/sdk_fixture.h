// Starts the SIP layer (configuration, SIP_SDK_init and SIP_SDK_start) on a free
// loopback port with an account of its own, and collects what it reports through
// its callbacks for the test thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/clock.h"
#include "sip/poc_configuration.h"
#include "sip/sip_callbacks.h"
#include "sip/sip_message.h"
#include "sip/sip_reg_record.h"
#include "sip/sip_sdk.h"
#include "support/sip_udp_peer.h"
#include "support/sip_wire.h"

namespace kv::test {

inline constexpr char kDomain[] = "kestrivox.test";
inline constexpr char kAuthId[] = "alice-id";
inline constexpr char kPassword[] = "s3cret";

// The account of the tests, its SIP server at 127.0.0.1:server_port.
inline t_poc_configuration sdk_config(int server_port) {
  t_poc_configuration cfg{};
  std::strcpy(cfg.user.username, "alice");
  std::strcpy(cfg.user.auth_id, kAuthId);
  std::strcpy(cfg.user.password, kPassword);
  std::strcpy(cfg.user.local_ip, "127.0.0.1");
  std::strcpy(cfg.server.domain, kDomain);
  std::strcpy(cfg.server.proxy_ip, "127.0.0.1");
  cfg.server.proxy_port = static_cast<std::uint16_t>(server_port);
  return cfg;
}

// What the layer reported, in order.
struct Reports {
  struct Result {
    int op;
    int status;
  };
  struct Sent {
    int one;
    int status;
    std::string to_user;
    std::string call_id;
  };
  struct Received {
    t_sip_peer sender;
    int type;
    std::vector<std::string> texts;  // sessioncode, content, croomid, croomname, photo, date
    std::vector<bool> present;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Result> results;
  std::vector<Sent> sent;
  std::vector<Received> received;
  // When set, asked on each incoming message, at the moment it is reported.
  std::function<int()> probe;
  std::vector<int> probes;

  void clear() {
    const std::lock_guard hold(lock);
    results.clear();
    sent.clear();
    received.clear();
    probes.clear();
  }

  template <class Pred>
  bool wait(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, limit, pred);
  }
};

inline Reports* g_reports = nullptr;

class SdkTest : public ::testing::Test {
 protected:
  void TearDown() override {
    SIP_SDK_destroy();
    kv::clock::set_time_scale(1);
    g_reports = nullptr;
  }

  // Starts the layer for `cfg` on a port that was free; a parallel test may take
  // it between the probe and the bind, so a failed start tries another.
  void start(t_poc_configuration cfg) {
    g_reports = &reports_;
    for (int attempt = 0; attempt < 20; ++attempt) {
      port_ = free_loopback_port();
      cfg.user.sip_port = static_cast<std::uint16_t>(port_);
      ASSERT_EQ(PoC_configuration_init(cfg), 0);
      ASSERT_EQ(SIP_SDK_init(), 0);
      install_callbacks();
      if (SIP_SDK_start() == 0) return;
    }
    FAIL() << "no free port for the SIP layer";
  }

  // Points the configured SIP server (the Route) at 127.0.0.1:port.
  static void route_to(int port) {
    t_poc_cfg_modify modify{};
    modify.part.server = kv::sip::poc_config().server;
    modify.part.server.proxy_port = static_cast<std::uint16_t>(port);
    modify.cfgType = PoC_cfg_server;
    ASSERT_EQ(PoC_configuration_modify(modify), 0);
  }

  static void install_callbacks() {
    SIP_SDK_set_callback(0, reinterpret_cast<t_sip_any_callback>(on_result));
    SIP_SDK_set_callback(2, reinterpret_cast<t_sip_any_callback>(on_message_recv));
    SIP_SDK_set_callback(3, reinterpret_cast<t_sip_any_callback>(on_message_sent));
  }
  static void on_result(int session, int op, int status, const char* contact) {
    EXPECT_EQ(session, -1);
    EXPECT_EQ(contact, nullptr);
    const std::lock_guard hold(g_reports->lock);
    g_reports->results.push_back({op, status});
    g_reports->changed.notify_all();
  }
  static void on_message_sent(int one, int status, const char* to_user, const char* call_id) {
    const std::lock_guard hold(g_reports->lock);
    g_reports->sent.push_back({one, status, to_user != nullptr ? to_user : "<none>",
                               call_id != nullptr ? call_id : "<none>"});
    g_reports->changed.notify_all();
  }
  static void on_message_recv(t_sip_peer sender, const t_ipa_message* message) {
    Reports::Received r{sender, message->type, {}, {}};
    for (const char* text : {message->sessioncode, message->content, message->croomid,
                             message->croomname, message->photo, message->date}) {
      r.texts.push_back(text != nullptr ? text : "");
      r.present.push_back(text != nullptr);
    }
    const int probed = g_reports->probe ? g_reports->probe() : 0;
    const std::lock_guard hold(g_reports->lock);
    g_reports->probes.push_back(probed);
    g_reports->received.push_back(r);
    g_reports->changed.notify_all();
  }

  // The restored text of the next SIP datagram `peer` receives, its NUL cut.
  static std::string next_text(SipUdpPeer& peer, std::chrono::milliseconds limit) {
    const auto datagram = peer.receive(limit);
    if (!datagram.has_value()) return "";
    std::string text = sip_wire_decode(datagram->bytes).value_or("");
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
  }

  Reports reports_;
  int port_ = 0;
};

}  // namespace kv::test
