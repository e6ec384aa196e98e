// NAT keep-alive packets that hold the bindings towards a room's media server open:
// one for the RTCP port and one for the RTP port, both carrying the own id text.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kv::media {

// The SSRC of an own id: its decimal value, kept to 32 bits.
std::uint32_t ssrc_of_id(std::string_view id);

// 0x83 0xCC, length (12 + k) / 4 - 1, SSRC, four zero bytes, the id and its NUL.
std::vector<std::uint8_t> keepalive_rtcp(std::string_view id);
// 0xFF x 4, four zero bytes, SSRC, four zero bytes, the id and its NUL.
std::vector<std::uint8_t> keepalive_rtp(std::string_view id);

}  // namespace kv::media
