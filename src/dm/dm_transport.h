// The two transports of the data-management frame. Both set error->code to 0 or 1
// (never a text); on success *reply is a malloc'd document owned by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dm/dm_types.h"

// One TCP connection per request: frame (or plain room packet) out, reply until the
// server closes. `room_id` and `count` serve the plain room queries only.
void dm_DmTcpPost(const char* code, const char* document, char** reply, int* status,
                  t_dm_error_code* error, const char* host, int port, const char* room_id,
                  int* count);
// The frame posted as the multipart file part "param" to `url`.
void dm_DmHttpPost(const char* url, const char* code, const char* document, char** reply,
                   int* status, t_dm_error_code* error);

namespace kv::dm {

inline constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;

// Sends `packet` to host:port and gathers the reply until the peer closes; nullopt on
// any failure (stopped service, resolution, socket, connect, send, wait limits,
// nothing received, a reply above kMaxReplyBytes).
std::optional<std::vector<std::uint8_t>> tcp_exchange(const char* host, int port,
                                                      std::span<const std::uint8_t> packet);

// The limits of one exchange; tcp_exchange uses the defaults.
struct TcpLimits {
  std::chrono::seconds first_byte{20};
  std::chrono::seconds next_chunk{20};  // a peer quiet this long after sending has replied
  std::size_t max_reply = kMaxReplyBytes;
  bool needs_running = true;  // false: runs while the service is stopped
};
std::optional<std::vector<std::uint8_t>> tcp_exchange(const char* host, int port,
                                                      std::span<const std::uint8_t> packet,
                                                      const TcpLimits& limits);

// Reads a plain room reply: sets *status to its type number and *entries to a malloc'd
// block, returns the entry count. Installed by the room family.
using RoomReplyParser = int (*)(const unsigned char* reply, int length, int* status,
                                char** entries);
void set_room_reply_parser(RoomReplyParser parser);

}  // namespace kv::dm
