// NAT keep-alive packets that hold the bindings towards a room's media server open:
// one for the RTCP port and one for the RTP port, both carrying the own id text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "foundation/wire_buffer.h"

namespace kv::media {

// The RTCP-port keep-alive is an APP packet (rtcp_app.h) of subtype 3 with an empty name
// whose data is the id and its NUL; the RTP-port one is this fixed part, then the same.
inline constexpr wire::Field kKeepaliveRtpFields[] = {
    {"marker", 0, 4, wire::Kind::uint},
    {"zero", 4, 4, wire::Kind::uint},
    {"ssrc", 8, 4, wire::Kind::uint},
    {"zero_after_ssrc", 12, 4, wire::Kind::uint},
};
inline constexpr wire::Layout kKeepaliveRtp{"RTP-port keep-alive", 16, kKeepaliveRtpFields};
static_assert(kKeepaliveRtp.valid());

// The SSRC of an own id: its decimal value, kept to 32 bits.
std::uint32_t ssrc_of_id(std::string_view id);

// 0x83 0xCC, length (12 + k) / 4 - 1, SSRC, four zero bytes, the id and its NUL
// (k bytes).
std::vector<std::uint8_t> keepalive_rtcp(std::string_view id);
// 0xFF x 4, four zero bytes, SSRC, four zero bytes, the id and its NUL.
std::vector<std::uint8_t> keepalive_rtp(std::string_view id);

}  // namespace kv::media
