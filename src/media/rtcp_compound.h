// Walking a received compound RTCP datagram sub-packet by sub-packet to find the APP
// packet that floor control reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kv::media {

inline constexpr std::uint8_t kRtcpSr = 200;

// Offset of the first APP sub-packet, or nothing. The walk stops at a sub-packet whose
// version is not 2, whose declared size (length x 4 + 4) exceeds what remains, or whose
// type is not 200 to 204; SR, RR, SDES and BYE are passed over.
std::optional<std::size_t> rtcp_find_app(std::span<const std::uint8_t> datagram);

}  // namespace kv::media
