#include "media/media_keepalive.h"

#include <charconv>
#include <span>
#include <string>

#include "media/rtcp_app.h"

namespace kv::media {
namespace {

constexpr std::uint8_t kKeepaliveSubtype = 3;

// The id's bytes; the NUL after them is the packet's zero fill.
std::span<const std::uint8_t> id_bytes(std::string_view id) {
  return {reinterpret_cast<const std::uint8_t*>(id.data()), id.size()};
}

}  // namespace

std::uint32_t ssrc_of_id(std::string_view id) {
  // Ids of 11 digits pass 32 bits; the low 32 bits keep SSRCs of different users apart.
  unsigned long long value = 0;
  std::from_chars(id.data(), id.data() + id.size(), value);
  return static_cast<std::uint32_t>(value);
}

std::vector<std::uint8_t> keepalive_rtcp(std::string_view id) {
  const std::string data(id);
  const std::span<const std::uint8_t> with_nul(reinterpret_cast<const std::uint8_t*>(data.c_str()),
                                               data.size() + 1);
  std::vector<std::uint8_t> out(kRtcpAppHeader.size + with_nul.size(), 0);
  out.resize(rtcp_app_write(out, kKeepaliveSubtype, ssrc_of_id(id), "", with_nul));
  return out;
}

std::vector<std::uint8_t> keepalive_rtp(std::string_view id) {
  constexpr auto& k = kKeepaliveRtp;
  std::vector<std::uint8_t> out(k.size + id.size() + 1, 0);
  wire::Writer w(out);
  w.uint(k.field("marker"), 0xFFFFFFFFu);
  w.uint(k.field("zero"), 0);
  w.uint(k.field("ssrc"), ssrc_of_id(id));
  w.uint(k.field("zero_after_ssrc"), 0);
  w.tail(k.size, id_bytes(id));
  return out;
}

}  // namespace kv::media
