// The media dispatch exchange: an 18-byte request naming a channel, a 46-byte reply
// naming the channel's media server.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/wire_buffer.h"

namespace kv::media {

inline constexpr wire::Field kDispatchRequestFields[] = {
    {"command", 0, 6, wire::Kind::text},
    {"channel_id", 6, 12, wire::Kind::text},
};
inline constexpr wire::Layout kDispatchRequest{"dispatch request", 18, kDispatchRequestFields};
static_assert(kDispatchRequest.valid());

inline constexpr wire::Field kDispatchReplyFields[] = {
    {"command", 0, 6, wire::Kind::text},
    {"session_id", 6, 10, wire::Kind::text},
    {"server_ip", 16, 24, wire::Kind::text},
    {"server_port", 40, 6, wire::Kind::text},
};
inline constexpr wire::Layout kDispatchReply{"dispatch reply", 46, kDispatchReplyFields};
static_assert(kDispatchReply.valid());

inline constexpr std::size_t kDispatchRequestSize = kDispatchRequest.size;
inline constexpr std::size_t kDispatchReplySize = kDispatchReply.size;

struct MediaServer {
  std::string ip;  // dotted IPv4 text
  int port = 0;
};

// "6006" NUL-padded to 6 bytes, then the first 12 bytes of the channel id, NUL-padded.
std::array<std::uint8_t, kDispatchRequestSize> dispatch_request(std::string_view channel_id);
// Parses what arrived of a reply (missing bytes count as NUL): the command must be 6007,
// the address a dotted IPv4 literal and the port 1 to 65535.
std::optional<MediaServer> dispatch_reply_parse(std::span<const std::uint8_t> reply);

// Asks the server at ip:port (dotted IPv4 text) for the channel's media server. The
// connect and the reply each have a time limit; the reply is read until 46 bytes have
// arrived, the server closes, or the limit passes.
std::optional<MediaServer> dispatch_exchange(const std::string& ip, int port,
                                             std::string_view channel_id);

}  // namespace kv::media
