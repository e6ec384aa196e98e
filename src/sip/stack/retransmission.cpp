// The dialog layer's own re-sending of 2xx answers to INVITE and of their ACKs,
// which the transaction layer leaves to the layer above it.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sip/stack/response_destination.h"
#include "sip/stack/stack_internal.h"

namespace kv::sipstack {
namespace {

constexpr int kFirstMs = 2010;
constexpr int kCapMs = 4000;
constexpr int kMaxResends = 10;

kv::clock::MonoTime after(int nominal_ms) {
  return kv::clock::mono_now() + kv::clock::scaled(std::chrono::milliseconds(nominal_ms));
}

}  // namespace

void retransmissions_run(Stack& s) {
  const auto now = kv::clock::mono_now();
  for (Retransmission& r : s.retransmissions) {
    if (r.due > now) continue;
    // A resent 2xx goes where its answer went: numbers only.
    udp_tl_send_message(s, nullptr, r.text.c_str(), r.text.size(), r.host, r.port, !r.is_ack);
    ++r.sent;
    r.interval_ms = std::min(r.interval_ms * 2, kCapMs);
    r.due = after(r.interval_ms);
  }
  std::erase_if(s.retransmissions, [](const Retransmission& r) { return r.sent >= kMaxResends; });
}

timeval retransmissions_next(Stack& s) {
  const auto now = kv::clock::mono_now();
  timeval left{3600, 0};
  for (const Retransmission& r : s.retransmissions) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(r.due - now).count();
    const long long clamped = us < 0 ? 0 : us;
    const timeval tv{static_cast<time_t>(clamped / 1000000),
                     static_cast<suseconds_t>(clamped % 1000000)};
    if (tv.tv_sec < left.tv_sec || (tv.tv_sec == left.tv_sec && tv.tv_usec < left.tv_usec))
      left = tv;
  }
  return left;
}

void retransmissions_ack_received(Stack& s, osip_message_t* ack) {
  if (ack == nullptr || ack->call_id == nullptr || ack->call_id->number == nullptr ||
      ack->cseq == nullptr || ack->cseq->number == nullptr)
    return;
  const std::string call_id = ack->call_id->number;
  const int cseq = std::atoi(ack->cseq->number);
  std::erase_if(s.retransmissions, [&](const Retransmission& r) {
    return !r.is_ack && r.call_id == call_id && r.cseq == cseq;
  });
}

}  // namespace kv::sipstack

int eXosip_retransmit_start(osip_message* message, const char* host, int port) {
  kv::sipstack::Stack& s = kv::sipstack::stack();
  if (message == nullptr || host == nullptr || *host == '\0' || message->call_id == nullptr ||
      message->call_id->number == nullptr || message->cseq == nullptr ||
      message->cseq->number == nullptr)
    return -1;
  char* text = nullptr;
  std::size_t len = 0;
  if (osip_message_to_str(message, &text, &len) != 0) return -1;
  kv::sipstack::Retransmission r;
  r.id = s.next_retransmission_id++;
  r.text.assign(text, len);
  osip_free(text);
  r.host = host;
  r.port = port > 0 ? port : kv::sipstack::kDefaultSipPort;
  r.call_id = message->call_id->number;
  r.cseq = std::atoi(message->cseq->number);
  r.is_ack = MSG_IS_ACK(message);
  r.interval_ms = kv::sipstack::kFirstMs;
  r.due = kv::sipstack::after(r.interval_ms);
  s.retransmissions.push_back(std::move(r));
  kv::sipstack::wake(s);
  return s.retransmissions.back().id;
}

void eXosip_retransmit_stop(int id) {
  std::erase_if(kv::sipstack::stack().retransmissions,
                [id](const kv::sipstack::Retransmission& r) { return r.id == id; });
}

int eXosip_retransmit_count() {
  return static_cast<int>(kv::sipstack::stack().retransmissions.size());
}
