// TCP transport: plain SIP text on accepted connections, one slot each, cut
// into messages by the framer. A full slot table accepts and closes at once;
// idle connections and runaway buffers are closed.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>

#include "foundation/net_io.h"
#include "foundation/platform_bearer.h"
#include "foundation/trace.h"
#include "sip/stack/stack_internal.h"

namespace kv::sipstack {
namespace {

constexpr auto kIdleLimit = std::chrono::seconds(300);
// A full send buffer may drain for this long before a message is given up.
constexpr auto kSendStallLimit = std::chrono::seconds(1);

void release(TcpSlot& slot) {
  if (slot.socket > 0) close(slot.socket);
  slot.socket = 0;
  slot.generation = 0;
  slot.remote[0] = '\0';
  slot.remote_port = 0;
  slot.framer.clear();
}

void accept_one(Stack& s) {
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  const int fd = accept4(s.tcp_fd, reinterpret_cast<sockaddr*>(&from), &from_len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  auto free_slot = std::find_if(s.tcp_slots.begin(), s.tcp_slots.end(),
                                [](const TcpSlot& slot) { return slot.socket == 0; });
  if (free_slot == s.tcp_slots.end()) {
    KV_TRACE("tcp_tl_read_message: all %d slots in use, connection closed", kTcpSlots);
    close(fd);
    return;
  }
  platform_socket_hook(fd);
  free_slot->socket = fd;
  free_slot->generation = s.next_tcp_generation++;
  if (inet_ntop(AF_INET, &from.sin_addr, free_slot->remote, sizeof free_slot->remote) == nullptr) {
    free_slot->remote[0] = '\0';
    free_slot->remote_port = 0;
  } else {
    free_slot->remote_port = ntohs(from.sin_port);
  }
  free_slot->last_activity = kv::clock::mono_now();
}

void read_slot(Stack& s, TcpSlot& slot) {
  char buffer[kTcpReadMax];
  const ssize_t got = recv(slot.socket, buffer, sizeof buffer, MSG_DONTWAIT);
  if (got <= 0) {
    // A message cut short by the peer's close is never handed on half-read.
    if (got < 0) KV_TRACE("tcp socket read error!!");
    release(slot);
    return;
  }
  slot.last_activity = kv::clock::mono_now();
  std::vector<std::string> messages;
  const TcpFramer::Status status =
      slot.framer.feed(std::string_view(buffer, static_cast<std::size_t>(got)), messages);
  const TcpLink link{static_cast<int>(&slot - s.tcp_slots.data()), slot.generation};
  const std::string host = slot.remote;
  const int port = slot.remote_port;
  if (status == TcpFramer::Status::overflow) {
    KV_TRACE("tcp_tl_read_message: unframeable stream from %s:%d closed", host.c_str(), port);
    release(slot);
  }
  for (const std::string& message : messages) {
    incoming_message(s, message.data(), message.size(), &link, host.c_str(), port);
  }
}

}  // namespace

void tcp_tl_read_message(Stack& s, const std::vector<int>& readable) {
  for (const int fd : readable) {
    if (fd == s.tcp_fd) {
      accept_one(s);
      continue;
    }
    for (TcpSlot& slot : s.tcp_slots) {
      if (slot.socket == fd) {
        read_slot(s, slot);
        break;
      }
    }
  }
}

int tcp_tl_send_message(Stack& s, const TcpLink& link, const char* text, std::size_t len) {
  int result = -1;
  const bool open = link.slot >= 0 && link.slot < kTcpSlots &&
                    s.tcp_slots[static_cast<std::size_t>(link.slot)].socket > 0 &&
                    s.tcp_slots[static_cast<std::size_t>(link.slot)].generation == link.generation;
  if (open) {
    TcpSlot& slot = s.tcp_slots[static_cast<std::size_t>(link.slot)];
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text), len);
    if (kv::net::send_all(slot.socket, bytes, kSendStallLimit)) {
      result = 0;
    } else {
      // Part of a message may be on the stream: the peer could never frame what follows.
      KV_TRACE("tcp_tl_send_message: send failed, connection closed");
      release(slot);
    }
  } else {
    KV_TRACE("tcp_tl_send_message: the connection of the request is closed, nothing sent");
  }
  return result;
}

void tcp_close_all(Stack& s) {
  for (TcpSlot& slot : s.tcp_slots) release(slot);
}

void tcp_close_idle(Stack& s) {
  const auto limit = kv::clock::mono_now() - kv::clock::scaled(kIdleLimit);
  for (TcpSlot& slot : s.tcp_slots) {
    if (slot.socket > 0 && slot.last_activity < limit) release(slot);
  }
}

int tcp_slots_in_use() {
  Stack& s = stack();
  const std::lock_guard lock(s.lock);
  return tcp_slots_count(s);
}

int tcp_slots_count(Stack& s) {
  return static_cast<int>(std::count_if(s.tcp_slots.begin(), s.tcp_slots.end(),
                                        [](const TcpSlot& slot) { return slot.socket > 0; }));
}

}  // namespace kv::sipstack
