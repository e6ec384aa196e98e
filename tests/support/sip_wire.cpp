#include "support/sip_wire.h"

#include <cstring>

#include "foundation/quicklz.h"
#include "support/sip_quicklz_reader.h"

namespace kv::test {
namespace {

constexpr char kPrefix[] = "mc=1;";
constexpr std::size_t kPrefixLen = 5;
constexpr std::size_t kMaxText = 65536;

}  // namespace

bool sip_wire_is_framed(const std::vector<std::uint8_t>& datagram) {
  return datagram.size() > kPrefixLen && std::memcmp(datagram.data(), kPrefix, kPrefixLen) == 0;
}

std::optional<std::string> sip_wire_decode(const std::vector<std::uint8_t>& datagram) {
  std::optional<std::string> text;
  if (sip_wire_is_framed(datagram)) {
    const auto restored = sip_quicklz_restore(
        std::span(datagram.data() + kPrefixLen, datagram.size() - kPrefixLen), kMaxText);
    if (restored.has_value()) text = std::string(restored->begin(), restored->end());
  }
  return text;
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
