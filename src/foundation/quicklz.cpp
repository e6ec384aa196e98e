#include "foundation/quicklz.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace kv::qlz {
namespace {

constexpr std::uint8_t kFlagCompressed = 0x01;
constexpr std::uint8_t kFlagLongHeader = 0x02;
constexpr std::uint8_t kFlagLevelShift = 2;
constexpr std::uint8_t kFlagLevelMask = 0x0C;
constexpr std::uint8_t kFlagAlwaysSet = 0x40;
constexpr unsigned kLevel = 1;

constexpr std::size_t kShortHeaderLen = 3;
constexpr std::size_t kLongHeaderLen = 9;
constexpr std::size_t kShortHeaderMaxRaw = 215;
// Both header size fields are 32-bit; keep every block the writer can make inside them.
constexpr std::size_t kMaxRaw = std::numeric_limits<std::uint32_t>::max() - kMaxOverhead;

constexpr std::size_t kWordLen = 4;
constexpr std::uint32_t kSentinel = 1U << 31;
// Bodies are never shorter than this: readers of the format may read that far.
constexpr std::size_t kMinBody = 9;

constexpr std::size_t kMinMatch = 3;
constexpr std::size_t kMaxShortTokenMatch = 17;
constexpr std::size_t kMaxMatch = 255;
// Items start no later than this many bytes before the end; the rest are literals.
constexpr std::size_t kLiteralTail = 10;
// A match stops at least this many bytes before the end.
constexpr std::size_t kMatchTail = 4;

constexpr std::size_t kHashCount = 4096;
constexpr std::uint32_t kThreeBytes = 0xFFFFFF;
// A slot past the hashes that takes the entries a branch-free group skips.
constexpr std::uint32_t kSink = kHashCount;

// Words are moved with memcpy (positions are unaligned) and read as little-endian.
static_assert(std::endian::native == std::endian::little);

std::uint32_t load32(const std::uint8_t* p) {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t load64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void put_le32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

std::uint32_t get_le32(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// Hash of the three bytes in the low end of `v`; a fourth byte above them is ignored.
std::uint32_t hash_of(std::uint32_t v) { return ((v >> 12) ^ v) & (kHashCount - 1); }

// The three bytes at `p`, for the last positions of a span where no fourth byte follows.
std::uint32_t three_at(const std::uint8_t* p) {
  return p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
}

// One call's view of the most recent item start per hash; the writer and the reader must
// keep identical tables. A slot holds base + position: slots below the base belong to
// earlier calls and read as empty, exactly as if the table had been cleared for this call.
class Positions {
 public:
  Positions(std::uint32_t* slots, std::uint32_t base) : slots_(slots), base_(base) {}

  bool find(std::uint32_t hash, std::size_t& position) const {
    const std::uint32_t slot = slots_[hash];
    position = slot - base_;
    return slot >= base_;
  }

  void enter(std::uint32_t hash, std::size_t position) {
    slots_[hash] = base_ + static_cast<std::uint32_t>(position);
  }

  // Enters `position` when `wanted`, else writes the sink: no branch to mispredict.
  void enter_if(bool wanted, std::uint32_t hash, std::size_t position) {
    slots_[wanted ? hash : kSink] = base_ + static_cast<std::uint32_t>(position);
  }

  // Enters the positions [first, end), whose bytes begin at `bytes`; `readable` bytes
  // from there may be read (at least end - first + 2).
  void enter_span(const std::uint8_t* bytes, std::size_t readable, std::size_t first,
                  std::size_t end) {
    const std::size_t count = end - first;
    const std::uint32_t value = base_ + static_cast<std::uint32_t>(first);
    if (count >= kGroup && count + kGroup <= readable) {
      // Whole groups, then the last four positions again: entering a position a second
      // time, in order, after the ones before it leaves the table as entering it once.
      for (std::size_t i = 0; i + kGroup < count; i += kGroup)
        enter_group(bytes + i, value + static_cast<std::uint32_t>(i));
      enter_group(bytes + count - kGroup, value + static_cast<std::uint32_t>(count - kGroup));
    } else if (count < kGroup && readable >= sizeof(std::uint64_t)) {
      // One to three positions: the rest of the group goes to the sink.
      const std::uint64_t word = load64(bytes);
      slots_[hash_of(static_cast<std::uint32_t>(word))] = value;
      slots_[count > 1 ? hash_of(static_cast<std::uint32_t>(word >> 8)) : kSink] = value + 1;
      slots_[count > 2 ? hash_of(static_cast<std::uint32_t>(word >> 16)) : kSink] = value + 2;
    } else {
      for (std::size_t i = 0; i < count; ++i)
        slots_[hash_of(three_at(bytes + i))] = value + static_cast<std::uint32_t>(i);
    }
  }

 private:
  static constexpr std::size_t kGroup = 4;

  // Four positions from one 8-byte word: each window ends within its first 7 bytes.
  void enter_group(const std::uint8_t* bytes, std::uint32_t value) {
    const std::uint64_t word = load64(bytes);
    slots_[hash_of(static_cast<std::uint32_t>(word))] = value;
    slots_[hash_of(static_cast<std::uint32_t>(word >> 8))] = value + 1;
    slots_[hash_of(static_cast<std::uint32_t>(word >> 16))] = value + 2;
    slots_[hash_of(static_cast<std::uint32_t>(word >> 24))] = value + 3;
  }

  std::uint32_t* slots_;
  std::uint32_t base_;
};

// Each thread keeps a table per side, so no call clears 16 KiB.
class PositionTable {
 public:
  // Starts a call whose positions lie below `size` (at most 2^32 - 1).
  Positions begin(std::size_t size) {
    if (next_base_ + size > kSlotLimit) {
      slots_.fill(0);
      next_base_ = 1;
    }
    const auto base = static_cast<std::uint32_t>(next_base_);
    next_base_ += size;
    return {slots_.data(), base};
  }

 private:
  static constexpr std::uint64_t kSlotLimit = std::uint64_t{1} << 32;
  std::array<std::uint32_t, kHashCount + 1> slots_{};  // and the sink
  std::uint64_t next_base_ = 1;
};

thread_local PositionTable writer_table;
thread_local PositionTable reader_table;

std::size_t header_len_for(std::size_t raw_size) {
  return raw_size > kShortHeaderMaxRaw ? kLongHeaderLen : kShortHeaderLen;
}

void write_header(std::span<std::uint8_t> out, bool compressed, std::size_t block_size,
                  std::size_t raw_size) {
  const bool long_header = header_len_for(raw_size) == kLongHeaderLen;
  out[0] = static_cast<std::uint8_t>(kFlagAlwaysSet | (kLevel << kFlagLevelShift) |
                                     (long_header ? kFlagLongHeader : 0) |
                                     (compressed ? kFlagCompressed : 0));
  if (long_header) {
    put_le32(&out[1], static_cast<std::uint32_t>(block_size));
    put_le32(&out[5], static_cast<std::uint32_t>(raw_size));
  } else {
    out[1] = static_cast<std::uint8_t>(block_size);
    out[2] = static_cast<std::uint8_t>(raw_size);
  }
}

std::size_t write_stored(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const std::size_t header_len = header_len_for(in.size());
  write_header(out, false, header_len + in.size(), in.size());
  std::memcpy(&out[header_len], in.data(), in.size());
  return header_len + in.size();
}

// A match one byte back is allowed only inside a run the reader's table also sees:
// three literal bytes before `p` and four from `p` on, all equal.
bool in_run(const std::uint8_t* in, std::size_t p, std::size_t literals) {
  if (literals < 3 || p <= 3) return false;
  const std::uint8_t byte = in[p - 3];
  for (std::size_t i = p - 2; i <= p + 3; ++i) {
    if (in[i] != byte) return false;
  }
  return true;
}

// More than half consumed and less than 1/32 saved over what is written: store instead.
bool give_up(std::size_t consumed, std::size_t size, std::size_t written) {
  return consumed > size / 2 && written > consumed - consumed / 32;
}

// How far the bytes at `from` agree with those at `at`, given that the first three do;
// `limit` bytes from `at` are readable.
std::size_t match_length(const std::uint8_t* from, const std::uint8_t* at, std::size_t limit) {
  std::size_t length = kMinMatch;
  for (; length + sizeof(std::uint64_t) <= limit; length += sizeof(std::uint64_t)) {
    const std::uint64_t differ = load64(from + length) ^ load64(at + length);
    if (differ != 0) return length + static_cast<std::size_t>(std::countr_zero(differ)) / 8;
  }
  while (length < limit && from[length] == at[length]) ++length;
  return length;
}

// The control word's item bits enter from the top: once its sentinel has moved down to
// bit 0 the word holds 31 items, the first in bit 0 after the shift that writes it.
void put_word(std::uint8_t* at, std::uint32_t word) { put_le32(at, (word >> 1) | kSentinel); }

std::uint8_t* put_match(std::uint8_t* to, std::uint32_t hash, std::size_t length) {
  const std::uint32_t token = hash << 4;
  if (length <= kMaxShortTokenMatch) {
    const std::uint32_t short_token = token | static_cast<std::uint32_t>(length - 2);
    to[0] = static_cast<std::uint8_t>(short_token);
    to[1] = static_cast<std::uint8_t>(short_token >> 8);
    return to + 2;
  }
  to[0] = static_cast<std::uint8_t>(token);
  to[1] = static_cast<std::uint8_t>(token >> 8);
  to[2] = static_cast<std::uint8_t>(length);
  return to + 3;
}

// Writes the body of a compressed block for `input` at `body` and returns its size, or 0
// when the writer gives up for a stored block. The caller's capacity check (input +
// kMaxOverhead) bounds every write. The state lives in locals, which the table's
// stores cannot alias; kept out of line so that position-independent builds do not
// recompute the thread's table address inside the loop.
[[gnu::noinline]] std::size_t write_body(std::span<const std::uint8_t> input,
                                         std::uint8_t* const body, Positions table) {
  const std::uint8_t* const in = input.data();
  const std::size_t n = input.size();
  std::uint8_t* word_at = body;
  std::uint8_t* end = body + kWordLen;
  std::uint32_t word = kSentinel;
  std::size_t p = 0;
  std::size_t literals = 0;  // literals since the last match
  while (p + kLiteralTail < n) {
    if ((word & 1) != 0) {
      if (give_up(p, n, static_cast<std::size_t>(end - body))) return 0;
      put_word(word_at, word);
      word_at = end;
      end += kWordLen;
      word = kSentinel;
    }
    const std::uint32_t fetch = load32(in + p);
    const std::uint32_t hash = hash_of(fetch);
    std::size_t from = 0;
    const bool seen = table.find(hash, from);
    table.enter(hash, p);
    if (seen && ((load32(in + from) ^ fetch) & kThreeBytes) == 0 &&
        (p - from > 2 || (p - from == 1 && in_run(in, p, literals)))) {
      const std::size_t length =
          match_length(in + from, in + p, std::min(kMaxMatch, n - kMatchTail - p));
      end = put_match(end, hash, length);
      word = (word >> 1) | kSentinel;
      p += length;
      literals = 0;
    } else {
      *end++ = in[p++];
      word >>= 1;
      ++literals;
    }
  }
  for (; p < n; ++p) {
    if ((word & 1) != 0) {
      put_word(word_at, word);
      word_at = end;
      end += kWordLen;
      word = kSentinel;
    }
    *end++ = in[p];
    word >>= 1;
  }
  while ((word & 1) == 0) word >>= 1;
  put_word(word_at, word);
  // Bodies are padded to the minimum readers expect.
  std::size_t size = static_cast<std::size_t>(end - body);
  if (size < kMinBody) {
    std::memset(end, 0, kMinBody - size);
    size = kMinBody;
  }
  return size;
}

// Restores a block body into `output` (exactly its announced size), entering item starts
// in the same table as the writer; false when the body does not fill `output` as
// announced. Every read is checked against the body and every write against `output`.
// The state lives in locals, which the table's stores cannot alias. A position is
// entered once its three bytes are known; the hashes are taken from the body and the
// match sources, never from output bytes just stored. Out of line, as the writer.
[[gnu::noinline]] bool restore_body(std::span<const std::uint8_t> body,
                                    std::span<std::uint8_t> output, Positions table) {
  constexpr std::size_t kWideCopy = 32;  // more than a word's literals
  const std::uint8_t* ip = body.data();
  const std::uint8_t* const in_end = ip + body.size();
  std::uint8_t* const out = output.data();
  std::uint8_t* op = out;
  std::uint8_t* const out_end = out + output.size();
  std::uint32_t word = 1;  // only the sentinel left: the next word follows
  // The last two bytes written after a literal run (the first in the low byte), and how
  // many of those two positions are literal starts not yet entered (their three bytes
  // run past what is written).
  std::uint32_t tail = 0;
  unsigned pending = 0;
  while (op < out_end) {
    const auto in_left = static_cast<std::size_t>(in_end - ip);
    const auto out_left = static_cast<std::size_t>(out_end - op);
    if (word == 1) {
      if (in_left < kWordLen) return false;
      word = load32(ip);
      ip += kWordLen;
    } else if ((word & 1) == 0) {
      // The literals up to the next match or the word's end; a word of 0 is literals only.
      const auto kinds = static_cast<std::size_t>(std::countr_zero(word));
      const std::size_t run = std::min(kinds, out_left);
      if (in_left < run) return false;
      if (in_left >= kWideCopy && out_left >= kWideCopy) {
        std::memcpy(op, ip, kWideCopy);  // the bytes past the run are rewritten
      } else {
        std::memcpy(op, ip, run);
      }
      const std::uint8_t* const from = ip;
      const auto start = static_cast<std::size_t>(op - out);
      op += run;
      ip += run;
      word = run < kWideCopy ? word >> run : 0;
      const std::uint32_t head = from[0] | (run >= 2 ? std::uint32_t{from[1]} << 8 : 0);
      const std::uint32_t joined = tail | (head << 16);
      if (pending != 0) {
        table.enter_if(pending == 2, hash_of(joined), start - 2);
        table.enter_if(run >= 2, hash_of(joined >> 8), start - 1);
      }
      if (run > kMinMatch - 1) table.enter_span(from, in_left, start, start + run - 2);
      tail = run >= 2 ? from[run - 2] | (std::uint32_t{from[run - 1]} << 8)
                      : (tail >> 8) | (head << 8);
      pending = std::min(pending + static_cast<unsigned>(std::min<std::size_t>(run, 2)), 2U);
    } else {
      word >>= 1;
      if (in_left < 2) return false;
      const std::uint32_t token = ip[0] | (std::uint32_t{ip[1]} << 8);
      std::size_t length = token & 0xF;
      if (length != 0) {
        length += 2;
        ip += 2;
      } else {
        if (in_left < 3) return false;
        length = ip[2];
        ip += 3;
      }
      std::size_t from = 0;
      // Entered positions lie at least three bytes behind op, so the copy reads only
      // bytes already written (and four from `from` lie inside the output); a shorter
      // match would leave its own start unhashable.
      if (!table.find(token >> 4, from) || length < kMinMatch || length > out_left) return false;
      const auto start = static_cast<std::size_t>(op - out);
      const std::uint8_t* const source = out + from;
      const std::uint32_t head = load32(source);
      // Front to back, so an overlapping source repeats the bytes just written; a word at
      // a time where a word's source lies wholly before it, with room for the overshoot.
      if (start - from >= sizeof(std::uint64_t) && out_left >= length + sizeof(std::uint64_t)) {
        for (std::size_t i = 0; i < length; i += sizeof(std::uint64_t))
          std::memcpy(op + i, source + i, sizeof(std::uint64_t));
      } else {
        for (std::size_t i = 0; i < length; ++i) op[i] = source[i];
      }
      op += length;
      // The literal starts just before the match and its own; none inside it.
      if (pending != 0) {
        const std::uint32_t joined = tail | (head << 16);
        table.enter_if(pending == 2, hash_of(joined), start - 2);
        table.enter(hash_of(joined >> 8), start - 1);
      }
      table.enter(hash_of(head), start);
      pending = 0;
    }
  }
  return true;
}

}  // namespace

Header read_header(std::span<const std::uint8_t> block) {
  Header header;
  if (block.empty()) return header;
  const std::uint8_t flags = block[0];
  const bool long_header = (flags & kFlagLongHeader) != 0;
  header.header_len = long_header ? kLongHeaderLen : kShortHeaderLen;
  if (block.size() < header.header_len) return Header{};
  header.valid = true;
  header.compressed = (flags & kFlagCompressed) != 0;
  header.level = (flags & kFlagLevelMask) >> kFlagLevelShift;
  if (long_header) {
    header.block_size = get_le32(&block[1]);
    header.raw_size = get_le32(&block[5]);
  } else {
    header.block_size = block[1];
    header.raw_size = block[2];
  }
  return header;
}

std::size_t compress(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  const std::size_t n = in.size();
  if (n == 0 || n > kMaxRaw || out.size() < n + kMaxOverhead) return 0;
  const std::size_t header_len = header_len_for(n);
  const std::size_t body_size = write_body(in, out.data() + header_len, writer_table.begin(n));
  std::size_t block_size = 0;
  if (body_size != 0) {
    block_size = header_len + body_size;
    write_header(out, true, block_size, n);
  } else {
    block_size = write_stored(in, out);
  }
  return block_size;
}

long decompress(std::span<const std::uint8_t> block, std::span<std::uint8_t> out) {
  const Header header = read_header(block);
  long result = static_cast<long>(Result::corrupt);
  if (header.valid && header.level == kLevel && header.block_size == block.size() &&
      header.raw_size <= out.size()) {
    const auto body = block.subspan(header.header_len);
    const auto restored = out.first(header.raw_size);
    if (!header.compressed) {
      if (body.size() == header.raw_size) {
        std::copy(body.begin(), body.end(), restored.begin());
        result = static_cast<long>(header.raw_size);
      }
    } else {
      if (restore_body(body, restored, reader_table.begin(restored.size())))
        result = static_cast<long>(header.raw_size);
    }
  }
  return result;
}

}  // namespace kv::qlz
