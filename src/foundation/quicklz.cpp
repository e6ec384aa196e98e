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
constexpr unsigned kItemsPerWord = 31;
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

// Most recent item start per hash; the writer and the reader must keep identical tables.
// Each thread keeps one per side, so no call clears 16 KiB: a slot holds base + position,
// and slots below the base belong to earlier calls and read as empty, exactly as if the
// table had been cleared.
class PositionTable {
 public:
  // Starts a call whose positions lie below `size` (at most 2^32 - 1).
  void begin(std::size_t size) {
    if (next_base_ + size > kSlotLimit) {
      slots_.fill(0);
      next_base_ = 1;
    }
    base_ = static_cast<std::uint32_t>(next_base_);
    next_base_ += size;
  }

  bool find(std::uint32_t hash, std::size_t& position) const {
    const std::uint32_t slot = slots_[hash];
    position = slot - base_;
    return slot >= base_;
  }

  void enter(std::uint32_t hash, std::size_t position) {
    slots_[hash] = base_ + static_cast<std::uint32_t>(position);
  }

 private:
  static constexpr std::uint64_t kSlotLimit = std::uint64_t{1} << 32;
  std::array<std::uint32_t, kHashCount> slots_{};
  std::uint32_t base_ = 1;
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

// Appends items to a block body, their kind bits entering the control word from the top:
// once its sentinel has moved down to bit 0 the word holds 31 items. The caller's
// capacity check (input + kMaxOverhead) bounds every write.
class ItemWriter {
 public:
  explicit ItemWriter(std::uint8_t* body) : body_(body), word_at_(body), end_(body + kWordLen) {}

  // Bytes of the body so far, control words included and the header not.
  std::size_t body_size() const { return static_cast<std::size_t>(end_ - body_); }
  bool word_full() const { return (word_ & 1) != 0; }

  void next_word() {
    flush_word();
    word_at_ = end_;
    end_ += kWordLen;
    word_ = kSentinel;
  }

  void literal(std::uint8_t byte) {
    *end_++ = byte;
    word_ >>= 1;
  }

  void match(std::uint32_t hash, std::size_t length) {
    const std::uint32_t token = hash << 4;
    if (length <= kMaxShortTokenMatch) {
      put_token(token | static_cast<std::uint32_t>(length - 2));
    } else {
      put_token(token);
      *end_++ = static_cast<std::uint8_t>(length);
    }
    word_ = (word_ >> 1) | kSentinel;
  }

  // Closes the last word and pads the body to the minimum readers expect.
  std::size_t finish() {
    while ((word_ & 1) == 0) word_ >>= 1;
    flush_word();
    std::size_t size = body_size();
    if (size < kMinBody) {
      std::memset(end_, 0, kMinBody - size);
      size = kMinBody;
    }
    return size;
  }

 private:
  void put_token(std::uint32_t token) {
    end_[0] = static_cast<std::uint8_t>(token);
    end_[1] = static_cast<std::uint8_t>(token >> 8);
    end_ += 2;
  }
  void flush_word() { put_le32(word_at_, (word_ >> 1) | kSentinel); }

  std::uint8_t* body_;
  std::uint8_t* word_at_;
  std::uint8_t* end_;
  std::uint32_t word_ = kSentinel;
};

// Restores a block body, entering item starts in the same table as the writer. Literal
// positions are entered in a batch when the next match needs the table.
class BodyReader {
 public:
  BodyReader(std::span<const std::uint8_t> body, std::span<std::uint8_t> out, PositionTable& table)
      : in_(body.data()),
        in_size_(body.size()),
        out_(out.data()),
        size_(out.size()),
        table_(table) {}

  // False when the body does not fill the output exactly as announced.
  bool run() {
    while (dst_ < size_) {
      if (word_ == 1) {
        if (remaining() < kWordLen) return false;
        word_ = load32(in_ + src_);
        src_ += kWordLen;
      } else if ((word_ & 1) == 0) {
        if (!copy_literals()) return false;
      } else {
        word_ >>= 1;
        if (!copy_match()) return false;
      }
    }
    return true;
  }

 private:
  static constexpr std::size_t kWideCopy = 32;  // more than a word's literals

  std::size_t remaining() const { return in_size_ - src_; }

  // The literals up to the next match or the word's end; a word of 0 is literals only.
  bool copy_literals() {
    const auto kinds = static_cast<std::size_t>(std::countr_zero(word_));
    const std::size_t run = std::min(kinds, size_ - dst_);
    if (remaining() < run) return false;
    if (remaining() >= kWideCopy && size_ - dst_ >= kWideCopy) {
      std::memcpy(out_ + dst_, in_ + src_, kWideCopy);  // the bytes past the run are rewritten
    } else {
      std::memcpy(out_ + dst_, in_ + src_, run);
    }
    dst_ += run;
    src_ += run;
    word_ = run < kWideCopy ? word_ >> run : 0;
    return true;
  }

  bool read_token(std::uint32_t& hash, std::size_t& length) {
    if (remaining() < 2) return false;
    const std::uint32_t token = in_[src_] | (std::uint32_t{in_[src_ + 1]} << 8);
    hash = token >> 4;
    length = token & 0xF;
    if (length != 0) {
      length += 2;
      src_ += 2;
      return true;
    }
    if (remaining() < 3) return false;
    length = in_[src_ + 2];
    src_ += 3;
    return true;
  }

  bool copy_match() {
    std::uint32_t hash = 0;
    std::size_t length = 0;
    if (!read_token(hash, length)) return false;
    // Literal positions count once their three bytes are known.
    enter_upto(dst_ >= kMinMatch - 1 ? dst_ - (kMinMatch - 1) : 0);
    std::size_t from = 0;
    // Entered positions lie at least three bytes behind dst_, so the copy reads only
    // bytes already written; a shorter match would leave its own start unhashable.
    if (!table_.find(hash, from) || length < kMinMatch || length > size_ - dst_) return false;
    const std::size_t start = dst_;
    std::uint8_t* to = out_ + start;
    const std::uint8_t* source = out_ + from;
    // Front to back, so an overlapping source repeats the bytes just written; a word at a
    // time where a word's source lies wholly before it, with room for the overshoot.
    if (start - from >= sizeof(std::uint64_t) && size_ - start >= length + sizeof(std::uint64_t)) {
      for (std::size_t i = 0; i < length; i += sizeof(std::uint64_t))
        std::memcpy(to + i, source + i, sizeof(std::uint64_t));
    } else {
      for (std::size_t i = 0; i < length; ++i) to[i] = source[i];
    }
    dst_ += length;
    enter_upto(start + 1);
    next_entry_ = dst_;  // positions inside a match are never entered
    return true;
  }

  // Enters the item starts from next_entry_ up to `end`; each has three bytes written.
  void enter_upto(std::size_t end) {
    for (; next_entry_ < end && next_entry_ + sizeof(std::uint32_t) <= size_; ++next_entry_)
      table_.enter(hash_of(load32(out_ + next_entry_)), next_entry_);
    for (; next_entry_ < end; ++next_entry_) {
      const std::uint8_t* p = out_ + next_entry_;
      table_.enter(hash_of(p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16)),
                   next_entry_);
    }
  }

  const std::uint8_t* in_;
  std::size_t in_size_;
  std::uint8_t* out_;
  std::size_t size_;
  PositionTable& table_;
  std::size_t src_ = 0;
  std::size_t dst_ = 0;
  std::size_t next_entry_ = 0;  // first item start not yet entered
  std::uint32_t word_ = 1;      // only the sentinel left: the next word follows
};

// Writes the items of a whole input; false when it gives up for a stored block.
bool write_items(std::span<const std::uint8_t> input, ItemWriter& items, PositionTable& table) {
  const std::uint8_t* const in = input.data();
  const std::size_t n = input.size();
  std::size_t p = 0;
  std::size_t literals = 0;  // literals since the last match
  while (p + kLiteralTail < n) {
    if (items.word_full()) {
      if (give_up(p, n, items.body_size())) return false;
      items.next_word();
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
      items.match(hash, length);
      p += length;
      literals = 0;
    } else {
      items.literal(in[p++]);
      ++literals;
    }
  }
  for (; p < n; ++p) {
    if (items.word_full()) items.next_word();
    items.literal(in[p]);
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
  ItemWriter items(out.data() + header_len);
  writer_table.begin(n);
  std::size_t block_size = 0;
  if (write_items(in, items, writer_table)) {
    block_size = header_len + items.finish();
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
      reader_table.begin(restored.size());
      if (BodyReader(body, restored, reader_table).run())
        result = static_cast<long>(header.raw_size);
    }
  }
  return result;
}

}  // namespace kv::qlz
