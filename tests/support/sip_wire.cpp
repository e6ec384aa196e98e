#include "support/sip_wire.h"

#include <cstring>

#include "foundation/quicklz.h"

namespace kv::test {
namespace {

constexpr char kPrefix[] = "mc=1;";
constexpr std::size_t kPrefixLen = 5;

}  // namespace

bool sip_wire_is_framed(const std::vector<std::uint8_t>& datagram) {
  return datagram.size() > kPrefixLen && std::memcmp(datagram.data(), kPrefix, kPrefixLen) == 0;
}

std::optional<std::string> sip_wire_decode(const std::vector<std::uint8_t>& datagram) {
  if (!sip_wire_is_framed(datagram)) return std::nullopt;
  const std::span<const std::uint8_t> block(datagram.data() + kPrefixLen,
                                            datagram.size() - kPrefixLen);
  const kv::qlz::Header header = kv::qlz::read_header(block);
  if (!header.valid || header.block_size != block.size() || header.raw_size > 65536)
    return std::nullopt;
  std::vector<std::uint8_t> out(header.raw_size);
  const long written = kv::qlz::decompress(block, out);
  if (written < 0 || static_cast<std::size_t>(written) != header.raw_size) return std::nullopt;
  return std::string(out.begin(), out.end());
}

std::vector<std::uint8_t> sip_wire_encode(const std::string& text) {
  std::vector<std::uint8_t> out(kPrefixLen + text.size() + kv::qlz::kMaxOverhead);
  std::memcpy(out.data(), kPrefix, kPrefixLen);
  const std::size_t block =
      kv::qlz::compress(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                        std::span(out.data() + kPrefixLen, out.size() - kPrefixLen));
  out.resize(block == 0 ? 0 : kPrefixLen + block);
  return out;
}

}  // namespace kv::test
