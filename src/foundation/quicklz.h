// Level-1 block writer and reader of the QuickLZ 1.5.0 format (non-streaming).
// The SIP transport compresses every UDP datagram with it behind the "mc=1;" frame.
// Each thread keeps its own position tables, which every call sees as cleared, so
// calls on several threads may run at once without a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kv::qlz {

// Worst-case growth of a block over its input: header plus control words.
inline constexpr std::size_t kMaxOverhead = 400;

enum class Result : int {
  ok = 0,
  corrupt = -100,  // the block does not decode to what its header announces
};

// Header fields of a block; `valid == false` when fewer bytes than a header.
struct Header {
  bool valid = false;
  bool compressed = false;     // flag bit 0
  unsigned level = 0;          // flag bits 2-3; this reader handles level 1 only
  std::size_t header_len = 0;  // 3 or 9
  std::size_t block_size = 0;  // total, header included
  std::size_t raw_size = 0;    // uncompressed size
};

Header read_header(std::span<const std::uint8_t> block);

// Writes one block for `in` into `out`; returns the block size, or 0 when `out`
// is smaller than in.size() + kMaxOverhead, `in` is empty, or `in` is too large
// for the 32-bit header fields.
std::size_t compress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out);

// Restores a whole block (block.size() must equal its header's total size) into
// `out`; returns the number of bytes written, or -100 for a block that is
// truncated, is not level 1, reads a source not yet written, copies past its
// announced size, exceeds `out`, or whose stored size disagrees with its header.
// Never reads or writes outside the two spans.
long decompress(std::span<const std::uint8_t> block, std::span<std::uint8_t> out);

}  // namespace kv::qlz
