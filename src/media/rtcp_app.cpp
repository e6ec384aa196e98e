#include "media/rtcp_app.h"

namespace kv::media {

std::size_t rtcp_app_write(std::span<std::uint8_t> out, std::uint8_t subtype, std::uint32_t ssrc,
                           std::string_view name, std::span<const std::uint8_t> data) {
  constexpr auto& h = kRtcpAppHeader;
  wire::Writer w(out);
  w.uint(h.field("first_byte"), kRtcpVersionBits | (subtype & 0x1F));
  w.uint(h.field("packet_type"), kRtcpAppType);
  w.uint(h.field("length"), static_cast<std::uint32_t>(rtcp_app_length_word(data.size())));
  w.uint(h.field("ssrc"), ssrc);
  w.text(h.field("name"), name);
  w.tail(h.size, data);
  return w.ok() ? h.size + data.size() : 0;
}

}  // namespace kv::media
