// The RTCP APP packet header that floor control, channel control and the RTCP-port
// keep-alive share: 0x80 + subtype, 204, the length word, the sender's SSRC and a 4-byte
// name, then the data, which is not padded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "foundation/wire_buffer.h"

namespace kv::media {

inline constexpr std::uint8_t kRtcpVersionBits = 0x80;
inline constexpr std::uint8_t kRtcpAppType = 204;

// Every RTCP packet begins as this header does: first_byte, packet_type and length are
// the common header of SR, RR, SDES and BYE too.
inline constexpr wire::Field kRtcpAppHeaderFields[] = {
    {"first_byte", 0, 1, wire::Kind::uint}, {"packet_type", 1, 1, wire::Kind::uint},
    {"length", 2, 2, wire::Kind::uint},     {"ssrc", 4, 4, wire::Kind::uint},
    {"name", 8, 4, wire::Kind::text},
};
inline constexpr wire::Layout kRtcpAppHeader{"RTCP APP header", 12, kRtcpAppHeaderFields};
static_assert(kRtcpAppHeader.valid());

// Length word of an APP packet with `data_length` bytes of data: (12 + data) / 4 - 1,
// which counts fewer bytes than are sent when the data is not a multiple of 4.
constexpr std::size_t rtcp_app_length_word(std::size_t data_length) {
  return (kRtcpAppHeader.size + data_length) / 4 - 1;
}

// Writes the header and the data into `out`, which must hold 12 + data bytes: the
// version bits and the low 5 bits of `subtype`, the name cut to 4 bytes and zero-filled.
// The byte count written, or 0 when `out` is too small or the length overflows its word.
std::size_t rtcp_app_write(std::span<std::uint8_t> out, std::uint8_t subtype, std::uint32_t ssrc,
                           std::string_view name, std::span<const std::uint8_t> data);

}  // namespace kv::media

namespace kv::media {

// The same header as a room's media server sends it: its 4 name bytes carry a command
// sequence word, which a repeated command repeats.
inline constexpr wire::Field kRtcpAppReceivedFields[] = {
    {"first_byte", 0, 1, wire::Kind::uint}, {"packet_type", 1, 1, wire::Kind::uint},
    {"length", 2, 2, wire::Kind::uint},     {"ssrc", 4, 4, wire::Kind::uint},
    {"sequence", 8, 4, wire::Kind::uint},
};
inline constexpr wire::Layout kRtcpAppReceived{"RTCP APP header received", 12,
                                               kRtcpAppReceivedFields};
static_assert(kRtcpAppReceived.valid());

struct RtcpAppIn {
  std::uint8_t subtype = 0;  // the low 5 bits of the first byte
  std::uint32_t ssrc = 0;
  std::uint32_t sequence = 0;
  std::span<const std::uint8_t> data;  // everything after the header that arrived
};

// Reads an APP packet from the start of `datagram`; nothing when it is shorter than the
// header or is not an APP packet of version 2. The length word is not consulted: it
// counts fewer bytes than are sent when the data is not a multiple of 4.
std::optional<RtcpAppIn> rtcp_app_read(std::span<const std::uint8_t> datagram);

}  // namespace kv::media
