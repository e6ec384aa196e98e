#include "media/rtcp_compound.h"

#include "media/rtcp_app.h"

namespace kv::media {

std::optional<std::size_t> rtcp_find_app(std::span<const std::uint8_t> datagram) {
  constexpr auto& h = kRtcpAppHeader;
  std::size_t at = 0;
  for (;;) {
    wire::Reader in(datagram.subspan(at));
    const auto first = in.uint(h.field("first_byte"));
    const auto type = in.uint(h.field("packet_type"));
    const std::size_t declared = std::size_t{in.uint(h.field("length"))} * 4 + 4;
    if (!in.ok() || (first >> 6) != 2 || declared > in.size() || type < kRtcpSr ||
        type > kRtcpAppType) {
      break;
    }
    if (type == kRtcpAppType) return at;
    at += declared;
  }
  return std::nullopt;
}

}  // namespace kv::media
