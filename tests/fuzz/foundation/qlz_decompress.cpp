// Arbitrary bytes as a block, the same bytes as a body behind a header that agrees
// with their length, and the bytes as input of a writer-then-reader round trip.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "foundation/quicklz.h"

namespace {

constexpr std::size_t kOutCapacity = 4096;
constexpr std::size_t kShortHeaderLen = 3;
constexpr std::size_t kShortHeaderMaxBlock = 255;

void check_decompress(std::span<const std::uint8_t> block) {
  static std::array<std::uint8_t, kOutCapacity> out;
  const long n = kv::qlz::decompress(block, out);
  if (n != -100 && (n < 0 || static_cast<std::size_t>(n) > out.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  check_decompress(in);

  // Most random headers disagree with their length; this one reaches the body decoder.
  if (size >= kShortHeaderLen && size <= kShortHeaderMaxBlock) {
    std::vector<std::uint8_t> block(in.begin(), in.end());
    block[0] = static_cast<std::uint8_t>(0x45);  // compressed, level 1, short header
    block[1] = static_cast<std::uint8_t>(size);
    check_decompress(block);
  }

  if (size > 0) {
    std::vector<std::uint8_t> block(size + kv::qlz::kMaxOverhead);
    block.resize(kv::qlz::compress(in, block));
    std::vector<std::uint8_t> restored(size);
    const long n = kv::qlz::decompress(block, restored);
    if (n != static_cast<long>(size) || std::memcmp(restored.data(), data, size) != 0) std::abort();
  }
  return 0;
}
