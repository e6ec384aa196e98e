#include "media/media_keepalive.h"

#include <charconv>

namespace kv::media {
namespace {

void put_be32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  out[at] = static_cast<std::uint8_t>(v >> 24);
  out[at + 1] = static_cast<std::uint8_t>(v >> 16);
  out[at + 2] = static_cast<std::uint8_t>(v >> 8);
  out[at + 3] = static_cast<std::uint8_t>(v);
}

void put_id(std::vector<std::uint8_t>& out, std::size_t at, std::string_view id) {
  for (std::size_t i = 0; i < id.size(); ++i) out[at + i] = static_cast<std::uint8_t>(id[i]);
}

}  // namespace

std::uint32_t ssrc_of_id(std::string_view id) {
  // Ids of 11 digits pass 32 bits; the low 32 bits keep SSRCs of different users apart.
  unsigned long long value = 0;
  std::from_chars(id.data(), id.data() + id.size(), value);
  return static_cast<std::uint32_t>(value);
}

std::vector<std::uint8_t> keepalive_rtcp(std::string_view id) {
  const std::size_t k = id.size() + 1;
  std::vector<std::uint8_t> out(12 + k, 0);
  out[0] = 0x83;
  out[1] = 0xCC;
  const std::size_t words = (12 + k) / 4 - 1;
  out[2] = static_cast<std::uint8_t>(words >> 8);
  out[3] = static_cast<std::uint8_t>(words);
  put_be32(out, 4, ssrc_of_id(id));
  put_id(out, 12, id);
  return out;
}

std::vector<std::uint8_t> keepalive_rtp(std::string_view id) {
  const std::size_t k = id.size() + 1;
  std::vector<std::uint8_t> out(16 + k, 0);
  put_be32(out, 0, 0xFFFFFFFFu);
  put_be32(out, 8, ssrc_of_id(id));
  put_id(out, 16, id);
  return out;
}

}  // namespace kv::media
