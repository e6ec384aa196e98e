// The whole SIP layer started on a free loopback port with its callbacks
// recorded as text lines, and a loopback peer, for the session tests.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "media/media_engine.h"
#include "sip/poc_configuration.h"
#include "sip/sip_callbacks.h"
#include "sip/sip_sdk.h"
#include "sip/sip_session.h"
#include "support/sip_udp_peer.h"
#include "support/sip_wire.h"

namespace kv::test {

using namespace std::chrono_literals;

inline constexpr char kPeerSdp[] =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 127.0.0.1\r\nt=0 0\r\n"
    "m=audio 4000 RTP/AVP 97\r\na=rtpmap:97 AMR/8000/1\r\na=fmtp:97 mode-set=7; octet-align=1\r\n";

// Our offer in an INVITE, as the peer must receive it.
inline constexpr char kOurOffer[] =
    "v=0\r\n"
    "o=- 3492337290 3492337290 IN IP4 127.0.0.1\r\n"
    "s=conversation\r\n"
    "c=IN IP4 127.0.0.1\r\n"
    "t=0 0\r\n"
    "m=audio 9002 RTP/AVP 114\r\n"
    "a=rtpmap:114 AMR/8000\r\n"
    "a=fmtp:114 octet-align=1\r\n"
    "a=sendrecv\r\n";

// What the SIP layer reported, in order, as text.
struct Reports {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;

  void add(const std::string& line) {
    const std::lock_guard hold(lock);
    lines.push_back(line);
    changed.notify_all();
  }
  bool wait_for(const std::string& line, std::chrono::milliseconds limit = 5s) {
    std::unique_lock hold(lock);
    return changed.wait_for(hold, limit, [&] {
      for (const auto& l : lines)
        if (l == line) return true;
      return false;
    });
  }
  int count(const std::string& prefix) {
    const std::lock_guard hold(lock);
    int n = 0;
    for (const auto& l : lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }
  std::string all() {
    const std::lock_guard hold(lock);
    std::string text;
    for (const auto& l : lines) text += l + "; ";
    return text;
  }
};
inline Reports* g_reports = nullptr;
inline std::atomic<bool> g_leave_at_once{false};

inline void on_result(int session, int op, int status, const char* contact) {
  g_reports->add("result " + std::to_string(session) + " " + std::to_string(op) + " " +
                 std::to_string(status) + (contact != nullptr ? std::string(" ") + contact : ""));
}
inline void on_incoming(int session, t_sip_peer caller, const char* contact) {
  g_reports->add("incoming " + std::to_string(session) + " " + caller.username + "@" + caller.host +
                 " " + contact);
  if (g_leave_at_once) ui_to_session_leave_call(session);
}
inline void on_released(int session, int status) {
  g_reports->add("released " + std::to_string(session) + " " + std::to_string(status));
}

class Sessions : public ::testing::Test {
 protected:
  void SetUp() override {
    media_init("1234567");
    g_reports = &reports;
    g_leave_at_once = false;
    port_ = kv::test::free_loopback_port();
    t_poc_configuration cfg{};
    std::strcpy(cfg.user.username, "alice");
    std::strcpy(cfg.user.local_ip, "127.0.0.1");
    cfg.user.sip_port = static_cast<std::uint16_t>(port_);
    ASSERT_EQ(PoC_configuration_init(cfg), 0);
    ASSERT_EQ(SIP_SDK_init(), 0);
    ASSERT_EQ(SIP_SDK_start(), 0);
    SIP_SDK_set_callback(0, reinterpret_cast<t_sip_any_callback>(on_result));
    SIP_SDK_set_callback(1, reinterpret_cast<t_sip_any_callback>(on_incoming));
    SIP_SDK_set_callback(4, reinterpret_cast<t_sip_any_callback>(on_released));
  }
  void TearDown() override {
    SIP_SDK_destroy();
    kv::clock::set_time_scale(1);
    media_exit();
    g_reports = nullptr;
  }

  std::string receive_starting(const std::string& start, std::chrono::milliseconds limit = 5s) {
    return sip_receive_starting(peer, start, limit);
  }

  t_sip_peer callee() const {
    t_sip_peer p{};
    std::strcpy(p.username, "bob");
    std::snprintf(p.host, sizeof p.host, "127.0.0.1:%d", peer.port());
    return p;
  }

  std::string answer(const std::string& request, const std::string& status_line,
                     const std::string& extra = "", const std::string& body = "") {
    return sip_answer_with_body(request, status_line, extra, body, "bob1");
  }

  std::string contact_line() const {
    return "Contact: <sip:bob@127.0.0.1:" + std::to_string(peer.port()) + ">\r\n";
  }

  std::string invite_from_peer(const std::string& call_id, bool with_contact = true) {
    const std::string body = kPeerSdp;
    return "INVITE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(peer.port()) + ";rport;branch=z9hG4bK" + call_id +
           "\r\nFrom: \"Bob\" <sip:bob@127.0.0.1>;tag=b1\r\nTo: "
           "<sip:alice@127.0.0.1>\r\nCall-ID: " +
           call_id + "\r\nCSeq: 1 INVITE\r\n" + (with_contact ? contact_line() : "") +
           "Max-Forwards: 70\r\nContent-Type: application/sdp\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }

  std::string ack_for(const std::string& ok, const std::string& call_id) {
    return "ACK sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(peer.port()) + ";rport;branch=z9hG4bKack" + call_id +
           "\r\nFrom: \"Bob\" <sip:bob@127.0.0.1>;tag=b1\r\n" + sip_header_line(ok, "To") +
           "\r\nCall-ID: " + call_id + "\r\nCSeq: 1 ACK\r\nMax-Forwards: 70\r\n" +
           "Content-Length: 0\r\n\r\n";
  }

  std::string bye_from_peer(const std::string& to_line, const std::string& call_id) {
    return "BYE sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:" +
           std::to_string(peer.port()) + ";rport;branch=z9hG4bKbye" + call_id +
           "\r\nFrom: \"Bob\" <sip:bob@127.0.0.1>;tag=b1\r\n" + to_line +
           "\r\nCall-ID: " + call_id +
           "\r\nCSeq: 2 BYE\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
  }

  // Our INVITE out, as the peer received it.
  std::string call_out() {
    int index = -7;
    EXPECT_EQ(ui_to_session_new_call(&index, callee(), POC_SESSION_1_1, nullptr), 0);
    EXPECT_EQ(index, 0);
    return receive_starting("INVITE ");
  }

  // An incoming call rung: the 101 the peer received.
  std::string ring(const std::string& call_id) {
    peer.send_to(port_, invite_from_peer(call_id));
    const std::string early = receive_starting("SIP/2.0 101");
    EXPECT_TRUE(reports.wait_for(
        "incoming 0 bob@127.0.0.1 <sip:bob@127.0.0.1:" + std::to_string(peer.port()) + ">"))
        << reports.all();
    return early;
  }

  bool slot_free() {
    for (int i = 0; i < 100; ++i) {
      if (SessionDB_get(0).in_use == 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  Reports reports;
  SipUdpPeer peer;
  int port_ = 0;
};

inline std::string tag_in(const std::string& header_line) { return sip_tag_in(header_line); }

}  // namespace kv::test
