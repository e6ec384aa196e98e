// Starts our SIP stack alone on a free loopback port, without the signalling
// layer above it, so a test takes the stack's events itself.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "foundation/clock.h"
#include "sip/stack/osip_headers.h"
#include "sip/stack/sip_stack.h"
#include "sip/stack/stack_internal.h"
#include "support/loopback.h"
#include "support/sip_udp_peer.h"

namespace kv::test {

struct EventDeleter {
  void operator()(eXosip_event_t* e) const { eXosip_event_free(e); }
};
using Event = std::unique_ptr<eXosip_event_t, EventDeleter>;

// Waits at most `real_ms` of real time whatever the time scale.
inline Event next_event(int real_ms = 5000) {
  return Event(eXosip_event_wait(real_ms * static_cast<int>(kv::clock::time_scale())));
}

inline std::string call_id_of(osip_message_t* msg) {
  return (msg != nullptr && msg->call_id != nullptr && msg->call_id->number != nullptr)
             ? msg->call_id->number
             : "";
}

class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(eXosip_init(), 0);
    eXosip_set_option(SIP_OPT_IPV4_FOR_VIA, "127.0.0.1");
    eXosip_set_user_agent("kv-test");
    // The kernel picks the UDP port; the TCP socket takes the same number, or
    // both are tried again.
    int udp = -1;
    int tcp = -1;
    for (int attempt = 0; attempt < 20 && tcp < 0; ++attempt) {
      if (udp >= 0) close(udp);
      port_ = 0;
      udp = bind_loopback(SOCK_DGRAM, &port_);
      ASSERT_GE(udp, 0);
      int tcp_port = port_;
      tcp = bind_loopback(SOCK_STREAM | SOCK_NONBLOCK, &tcp_port);
    }
    ASSERT_GE(tcp, 0);
    ASSERT_EQ(listen(tcp, 50), 0);
    ASSERT_EQ(eXosip_set_socket(SIP_TRANSPORT_TCP, tcp, port_), 0);
    ASSERT_EQ(eXosip_set_socket(SIP_TRANSPORT_UDP, udp, port_), 0);
  }
  void TearDown() override {
    eXosip_quit();
    kv::clock::set_time_scale(1);
  }

  // Builds and sends one request outside a dialog under the stack lock.
  int send_request(const char* method, const std::string& to, const std::string& body = "") {
    eXosip_lock();
    osip_message_t* msg = nullptr;
    int result =
        eXosip_message_build_request(&msg, method, to.c_str(), "<sip:alice@127.0.0.1>", nullptr);
    if (result == 0 && !body.empty()) {
      osip_message_set_body(msg, body.c_str(), body.size());
      osip_message_set_content_type(msg, "text/plain");
    }
    if (result == 0) result = eXosip_message_send_request(msg);
    eXosip_unlock();
    return result;
  }

  // Runs the clock `scale` times fast from here on, the keep-alive timer
  // included: it is armed again on the next turn, one fast interval away.
  void speed_up(unsigned scale) {
    kv::clock::set_time_scale(scale);
    kv::sipstack::Stack& s = kv::sipstack::stack();
    {
      const std::lock_guard lock(s.lock);
      s.keepalive_due.reset();
    }
    kv::sipstack::wake(s);
  }

  // Builds and sends an initial REGISTER under the stack lock; its id, or 0.
  int send_register(const std::string& registrar, const std::string& contact) {
    eXosip_lock();
    osip_message_t* reg = nullptr;
    int rid = eXosip_register_build_initial_register("<sip:alice@127.0.0.1>", registrar.c_str(),
                                                     contact.c_str(), 360, &reg);
    if (rid > 0 && eXosip_register_send_register(rid, reg) != 0) rid = 0;
    eXosip_unlock();
    return rid > 0 ? rid : 0;
  }

  int answer(int tid, int status) {
    eXosip_lock();
    const int result = eXosip_message_send_answer(tid, status, nullptr);
    eXosip_unlock();
    return result;
  }

  int port_ = 0;
};

// A request as a test peer writes it, with rport on its Via.
inline std::string peer_request(const char* method, int peer_port, const std::string& call_id,
                                const char* transport = "UDP", const std::string& body = "") {
  std::string text = std::string(method) + " sip:alice@127.0.0.1 SIP/2.0\r\n" + "Via: SIP/2.0/" +
                     transport + " 127.0.0.1:" + std::to_string(peer_port) +
                     ";rport;branch=z9hG4bK" + call_id + "\r\n" +
                     "From: <sip:peer@127.0.0.1>;tag=p1\r\nTo: <sip:alice@127.0.0.1>\r\n" +
                     "Call-ID: " + call_id + "\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\n";
  if (!body.empty()) text += "Content-Type: text/plain\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace kv::test
