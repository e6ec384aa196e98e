#include "support/sip_quicklz_reader.h"

#include <array>

namespace kv::test {
namespace {

// Header byte: bit 0 compressed, bit 1 nine-byte header (sizes in 4 bytes each,
// else one byte each), bits 2-3 level, bits 4-5 streaming buffer, bit 6 set.
constexpr std::uint8_t kCompressed = 0x01;
constexpr std::uint8_t kLongHeader = 0x02;
constexpr std::uint8_t kMarker = 0x40;
constexpr std::size_t kHashValues = 4096;
// Trailing literal bits of a control word, read four at a time (at most 4).
constexpr std::array<unsigned, 16> kLiteralRun = {4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0};
// Near the end only literals follow: the last match starts before this many bytes.
constexpr std::size_t kLiteralTail = 10;

std::uint32_t read_le(std::span<const std::uint8_t> in, std::size_t at, std::size_t bytes) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i)
    value |= static_cast<std::uint32_t>(in[at + i]) << (8 * i);
  return value;
}

// Restores the body of a compressed block into `out` (its size already set).
bool restore_body(std::span<const std::uint8_t> in, std::size_t src,
                  std::vector<std::uint8_t>& out) {
  const std::size_t size = out.size();
  const std::size_t last = size - 1;
  // Position in the output of the last 3 bytes hashed, for each hash of them;
  // -1 for none. Kept as the writer keeps its own.
  std::array<long, kHashValues> table;
  table.fill(-1);
  long last_hashed = -1;
  bool ok = true;
  auto hash_up_to = [&](long upto) {
    while (ok && last_hashed < upto) {
      ++last_hashed;
      const auto at = static_cast<std::size_t>(last_hashed);
      if (at + 2 >= size) {
        ok = false;
        break;
      }
      const std::uint32_t three = out[at] | (out[at + 1] << 8) | (out[at + 2] << 16);
      table[((three >> 12) ^ three) & (kHashValues - 1)] = last_hashed;
    }
  };
  auto have = [&](std::size_t bytes) { return src + bytes <= in.size(); };
  std::uint32_t control = 1;  // only the end marker left: read the next word
  std::size_t dst = 0;
  bool done = false;
  while (ok && !done) {
    if (control == 1) {
      if (!have(4)) return false;
      control = read_le(in, src, 4) | (1U << 31);
      src += 4;
    }
    if ((control & 1) != 0) {
      // A match: 12 bits of hash and 4 of length (+2), or 0 and a length byte.
      control >>= 1;
      if (!have(2)) return false;
      const std::uint32_t word = read_le(in, src, 2);
      std::size_t length = (word & 0xf) + 2;
      src += 2;
      if ((word & 0xf) == 0) {
        if (!have(1)) return false;
        length = in[src];
        ++src;
      }
      const long from = table[(word >> 4) & 0xfff];
      if (from < 0 || length < 3 || dst + length > size) return false;
      // Forward, byte by byte: the source may run into what this match writes.
      for (std::size_t i = 0; i < length; ++i)
        out[dst + i] = out[static_cast<std::size_t>(from) + i];
      dst += length;
      hash_up_to(static_cast<long>(dst - length));
      last_hashed = static_cast<long>(dst) - 1;
    } else if (last >= kLiteralTail && dst < last - kLiteralTail) {
      const unsigned run = kLiteralRun[control & 0xf];
      if (!have(run)) return false;
      for (unsigned i = 0; i < run; ++i) out[dst + i] = in[src + i];
      control >>= run;
      dst += run;
      src += run;
      hash_up_to(static_cast<long>(dst) - 3);
    } else {
      // The rest are literals; control words among them are skipped unread.
      while (dst <= last) {
        if (control == 1) {
          src += 4;
          control = 1U << 31;
        }
        if (!have(1)) return false;
        out[dst++] = in[src++];
        control >>= 1;
      }
      done = true;
    }
  }
  return ok;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> sip_quicklz_restore(std::span<const std::uint8_t> block,
                                                             std::size_t max_size) {
  std::optional<std::vector<std::uint8_t>> result;
  if (block.size() < 3) return result;
  const std::uint8_t flags = block[0];
  const bool level_one =
      (flags & kMarker) != 0 && ((flags >> 2) & 3) == 1 && ((flags >> 4) & 3) == 0;
  const std::size_t header = (flags & kLongHeader) != 0 ? 9 : 3;
  if (!level_one || block.size() < header) return result;
  const std::size_t width = header == 9 ? 4 : 1;
  const std::size_t block_size = read_le(block, 1, width);
  const std::size_t size = read_le(block, 1 + width, width);
  if (block_size != block.size() || size > max_size) return result;
  std::vector<std::uint8_t> out(size);
  if ((flags & kCompressed) == 0) {
    if (block.size() - header == size) {
      std::copy(block.begin() + static_cast<long>(header), block.end(), out.begin());
      result = std::move(out);
    }
  } else if (size > 0 && restore_body(block, header, out)) {
    result = std::move(out);
  }
  return result;
}

}  // namespace kv::test
