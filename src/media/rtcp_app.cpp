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

namespace kv::media {

std::optional<RtcpAppIn> rtcp_app_read(std::span<const std::uint8_t> datagram) {
  constexpr auto& h = kRtcpAppReceived;
  wire::Reader r(datagram);
  const std::uint32_t first = r.uint(h.field("first_byte"));
  const std::uint32_t type = r.uint(h.field("packet_type"));
  RtcpAppIn in;
  in.ssrc = r.uint(h.field("ssrc"));
  in.sequence = r.uint(h.field("sequence"));
  in.data = r.tail(h.size);
  if (!r.ok() || (first & 0xC0) != kRtcpVersionBits || type != kRtcpAppType) return std::nullopt;
  in.subtype = static_cast<std::uint8_t>(first & 0x1F);
  return in;
}

}  // namespace kv::media
