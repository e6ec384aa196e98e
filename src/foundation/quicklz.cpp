#include "foundation/quicklz.h"

#include <algorithm>
#include <array>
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
constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();

// Most recent item start per hash; the writer and the reader must keep identical tables.
class PositionTable {
 public:
  PositionTable() { slots_.fill(kEmpty); }
  std::uint32_t at(std::uint32_t hash) const { return slots_[hash]; }
  void enter(std::uint32_t hash, std::size_t position) {
    slots_[hash] = static_cast<std::uint32_t>(position);
  }

 private:
  std::array<std::uint32_t, kHashCount> slots_;
};

// Callers guarantee three readable bytes at `p`.
std::uint32_t hash_at(const std::uint8_t* p) {
  const std::uint32_t v = p[0] | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16);
  return ((v >> 12) ^ v) & (kHashCount - 1);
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

// Appends items to a block body, grouping their kind bits under control words.
// The caller's capacity check (input + kMaxOverhead) bounds every write.
class ItemWriter {
 public:
  ItemWriter(std::span<std::uint8_t> out, std::size_t start)
      : out_(out), body_at_(start), word_at_(start), end_(start + kWordLen) {}

  // Bytes of the body so far, control words included and the header not.
  std::size_t body_size() const { return end_ - body_at_; }
  bool word_full() const { return items_ == kItemsPerWord; }

  void next_word() {
    flush_word();
    word_at_ = end_;
    end_ += kWordLen;
    bits_ = 0;
    items_ = 0;
  }

  void literal(std::uint8_t byte) {
    out_[end_++] = byte;
    ++items_;
  }

  void match(std::uint32_t hash, std::size_t length) {
    const std::uint32_t token = hash << 4;
    if (length <= kMaxShortTokenMatch) {
      put_token(token | static_cast<std::uint32_t>(length - 2));
    } else {
      put_token(token);
      out_[end_++] = static_cast<std::uint8_t>(length);
    }
    bits_ |= 1U << items_;
    ++items_;
  }

  // Closes the last word and pads the body to the minimum readers expect.
  std::size_t finish() {
    flush_word();
    const std::size_t min_end = body_at_ + kMinBody;
    if (end_ < min_end) {
      std::memset(&out_[end_], 0, min_end - end_);
      end_ = min_end;
    }
    return end_;
  }

 private:
  void put_token(std::uint32_t token) {
    out_[end_++] = static_cast<std::uint8_t>(token);
    out_[end_++] = static_cast<std::uint8_t>(token >> 8);
  }
  void flush_word() { put_le32(&out_[word_at_], bits_ | kSentinel); }

  std::span<std::uint8_t> out_;
  std::size_t body_at_;
  std::size_t word_at_;
  std::size_t end_;
  std::uint32_t bits_ = 0;
  unsigned items_ = 0;
};

// A match one byte back is allowed only inside a run the reader's table also sees:
// three literal bytes before `p` and four from `p` on, all equal.
bool in_run(std::span<const std::uint8_t> in, std::size_t p, std::size_t literals) {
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

// Restores a block body item by item, keeping the same position table as the writer.
class BodyReader {
 public:
  BodyReader(std::span<const std::uint8_t> body, std::span<std::uint8_t> out)
      : body_(body), out_(out) {}

  // False when the body does not fill `out` exactly as announced.
  bool run() {
    bool sound = true;
    while (sound && dst_ < out_.size()) sound = step();
    return sound;
  }

 private:
  std::size_t remaining() const { return body_.size() - src_; }

  bool step() {
    if (word_ == 1 && !read_word()) return false;
    const bool is_match = (word_ & 1) != 0;
    word_ >>= 1;
    return is_match ? copy_match() : copy_literal();
  }

  bool read_word() {
    if (remaining() < kWordLen) return false;
    word_ = get_le32(&body_[src_]);
    src_ += kWordLen;
    return true;
  }

  bool copy_literal() {
    if (remaining() == 0) return false;
    out_[dst_++] = body_[src_++];
    // A literal's position is entered once its three bytes are known.
    for (; next_entry_ + kMinMatch <= dst_; ++next_entry_) enter(next_entry_);
    return true;
  }

  bool read_token(std::uint32_t& hash, std::size_t& length) {
    if (remaining() < 2) return false;
    const std::uint32_t token = body_[src_] | (std::uint32_t{body_[src_ + 1]} << 8);
    hash = token >> 4;
    length = token & 0xF;
    if (length != 0) {
      length += 2;
      src_ += 2;
      return true;
    }
    if (remaining() < 3) return false;
    length = body_[src_ + 2];
    src_ += 3;
    return true;
  }

  bool copy_match() {
    std::uint32_t hash = 0;
    std::size_t length = 0;
    if (!read_token(hash, length)) return false;
    const std::uint32_t from = table_.at(hash);
    // Entered positions lie at least three bytes behind dst_, so the copy reads only
    // bytes already written; a shorter match would leave its own start unhashable.
    if (from == kEmpty || length < kMinMatch || length > out_.size() - dst_) return false;
    const std::size_t start = dst_;
    // Front to back: an overlapping source repeats the bytes just written.
    for (std::size_t i = 0; i < length; ++i) out_[start + i] = out_[from + i];
    dst_ += length;
    for (; next_entry_ <= start; ++next_entry_) enter(next_entry_);
    next_entry_ = dst_;  // positions inside a match are never entered
    return true;
  }

  void enter(std::size_t position) { table_.enter(hash_at(&out_[position]), position); }

  std::span<const std::uint8_t> body_;
  std::span<std::uint8_t> out_;
  PositionTable table_;
  std::size_t src_ = 0;
  std::size_t dst_ = 0;
  std::size_t next_entry_ = 0;  // first item start not yet entered
  std::uint32_t word_ = 1;      // only the sentinel left: the next word follows
};

// Writes the items of a whole input; false when it gives up for a stored block.
bool write_items(std::span<const std::uint8_t> in, ItemWriter& items) {
  const std::size_t n = in.size();
  PositionTable table;
  std::size_t p = 0;
  std::size_t literals = 0;  // literals since the last match
  while (p + kLiteralTail < n) {
    if (items.word_full()) {
      if (give_up(p, n, items.body_size())) return false;
      items.next_word();
    }
    const std::uint32_t hash = hash_at(&in[p]);
    const std::uint32_t from = table.at(hash);
    table.enter(hash, p);
    const bool usable = from != kEmpty && std::memcmp(&in[from], &in[p], kMinMatch) == 0 &&
                        (p - from > 2 || (p - from == 1 && in_run(in, p, literals)));
    if (usable) {
      const std::size_t limit = std::min(kMaxMatch, n - kMatchTail - p);
      std::size_t length = kMinMatch;
      while (length < limit && in[from + length] == in[p + length]) ++length;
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
  ItemWriter items(out, header_len);
  std::size_t block_size = 0;
  if (write_items(in, items)) {
    block_size = items.finish();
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
    } else if (BodyReader(body, restored).run()) {
      result = static_cast<long>(header.raw_size);
    }
  }
  return result;
}

}  // namespace kv::qlz
