#include "media/rtcp_compound.h"

namespace kv::media {

std::optional<std::size_t> rtcp_find_app(std::span<const std::uint8_t> datagram) {
  constexpr std::size_t kHeader = 4;
  std::size_t at = 0;
  while (datagram.size() - at >= kHeader) {
    const std::uint8_t* p = datagram.data() + at;
    const std::size_t declared = ((static_cast<std::size_t>(p[2]) << 8) | p[3]) * 4 + 4;
    const std::uint8_t type = p[1];
    if ((p[0] >> 6) != 2 || declared > datagram.size() - at || type < kRtcpSr || type > kRtcpApp) {
      break;
    }
    if (type == kRtcpApp) return at;
    at += declared;
  }
  return std::nullopt;
}

}  // namespace kv::media
