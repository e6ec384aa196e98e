#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "foundation/quicklz.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr long kCorrupt = static_cast<long>(kv::qlz::Result::corrupt);

Bytes from_hex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// One input with the block the reference writer makes, and maybe another writer's block.
struct Vector {
  std::string name;
  Bytes input;
  Bytes block;
  std::optional<Bytes> other_block;
};

// The vector file is a flat list of objects whose values are strings or null; a
// key lookup inside each object's braces is all the parsing it needs.
std::optional<std::string> string_field(const std::string& object, const std::string& key) {
  const std::size_t at = object.find("\"" + key + "\"");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t value = object.find_first_not_of(" \t\r\n:", at + key.size() + 2);
  if (value == std::string::npos || object[value] != '"') return std::nullopt;
  const std::size_t end = object.find('"', value + 1);
  if (end == std::string::npos) return std::nullopt;
  return object.substr(value + 1, end - value - 1);
}

// The general vectors, and those that decide exactly when the writer gives up and stores.
constexpr const char* kVectorFiles[] = {"quicklz-vectors.json", "quicklz-giveup-vectors.json"};

std::vector<Vector> load_vectors(const std::string& file_name) {
  std::ifstream file(std::string(KV_TESTDATA_DIR) + "/" + file_name);
  std::stringstream text;
  text << file.rdbuf();
  const std::string json = text.str();
  std::vector<Vector> vectors;
  std::size_t at = json.find("\"vectors\"");
  while (at != std::string::npos && (at = json.find('{', at)) != std::string::npos) {
    const std::size_t end = json.find('}', at);
    if (end == std::string::npos) break;
    const std::string object = json.substr(at, end - at);
    Vector v;
    v.name = string_field(object, "name").value_or("?");
    v.input = from_hex(string_field(object, "input").value_or(""));
    v.block = from_hex(string_field(object, "block").value_or(""));
    if (const auto other = string_field(object, "other_writer_block"))
      v.other_block = from_hex(*other);
    vectors.push_back(std::move(v));
    at = end;
  }
  return vectors;
}

const std::vector<Vector>& vectors() {
  static const std::vector<Vector> all = [] {
    std::vector<Vector> both;
    for (const char* file_name : kVectorFiles) {
      for (auto& v : load_vectors(file_name)) both.push_back(std::move(v));
    }
    return both;
  }();
  return all;
}

Bytes compress(const Bytes& in) {
  Bytes out(in.size() + kv::qlz::kMaxOverhead, 0xEE);
  out.resize(kv::qlz::compress(in, out));
  return out;
}

// Decompresses into exactly `capacity` bytes; the result holds what was written or
// nothing, with the return code beside it.
std::pair<long, Bytes> decompress(const Bytes& block, std::size_t capacity) {
  Bytes out(capacity, 0xEE);
  const long n = kv::qlz::decompress(block, out);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return {n, out};
}

TEST(QuickLzVectors, FilesHoldEveryKindOfCase) {
  const struct {
    const char* file_name;
    std::size_t vectors;
    std::size_t other_blocks;
  } files[] = {
      {"quicklz-vectors.json", 23, 9},
      {"quicklz-giveup-vectors.json", 16, 9},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.file_name);
    std::size_t others = 0;
    const std::vector<Vector> all = load_vectors(f.file_name);
    for (const auto& v : all) {
      SCOPED_TRACE(v.name);
      EXPECT_FALSE(v.input.empty());
      ASSERT_FALSE(v.block.empty());
      if (v.other_block) ++others;
    }
    EXPECT_EQ(all.size(), f.vectors);
    EXPECT_EQ(others, f.other_blocks);
  }
}

TEST(QuickLzVectors, WriterMakesTheReferenceBlock) {
  for (const auto& v : vectors()) {
    SCOPED_TRACE(v.name);
    EXPECT_EQ(compress(v.input), v.block);
  }
}

TEST(QuickLzVectors, ReaderRestoresEveryWritersBlock) {
  for (const auto& v : vectors()) {
    for (const Bytes* block : {&v.block, v.other_block ? &*v.other_block : nullptr}) {
      if (block == nullptr) continue;
      SCOPED_TRACE(v.name + (block == &v.block ? " (reference)" : " (other writer)"));
      const kv::qlz::Header header = kv::qlz::read_header(*block);
      ASSERT_TRUE(header.valid);
      EXPECT_EQ(header.block_size, block->size());
      EXPECT_EQ(header.raw_size, v.input.size());
      EXPECT_EQ(header.header_len, v.input.size() > 215 ? 9U : 3U);
      const auto [n, out] = decompress(*block, v.input.size());
      EXPECT_EQ(n, static_cast<long>(v.input.size()));
      EXPECT_EQ(out, v.input);
    }
  }
}

const Vector& vector_named(const std::string& name) {
  for (const auto& v : vectors()) {
    if (v.name == name) return v;
  }
  static const Vector missing{"missing", {}, {}, std::nullopt};
  ADD_FAILURE() << "no vector " << name;
  return missing;
}

// Copy of a vector's block with bytes replaced at `at`.
Bytes patched(const std::string& name, std::size_t at, const Bytes& bytes) {
  Bytes block = vector_named(name).block;
  if (block.size() < at + bytes.size()) return {};
  std::copy(bytes.begin(), bytes.end(), block.begin() + static_cast<std::ptrdiff_t>(at));
  return block;
}

TEST(QuickLzReader, RejectsCorruptBlocks) {
  // hex_twice: 45 1d 20 | word | 16 literals | token 3a 21 (12 bytes from position 0) | 4
  // literals. zeros_300: 47 size raw | word | 4 literals | 00 00 ff | 00 00 25 | 4 literals.
  const struct {
    const char* name;
    Bytes block;
    std::size_t capacity;
  } cases[] = {
      {"empty", {}, 64},
      {"short header cut", {0x45, 0x0C}, 64},
      {"long header cut", {0x47, 0x1B, 0x00, 0x00, 0x00, 0x2C, 0x01, 0x00}, 400},
      {"total size larger than the block", patched("hex_twice", 1, {0x1E}), 64},
      {"total size smaller than the block", patched("hex_twice", 1, {0x1C}), 64},
      {"long total size lying", patched("zeros_300", 1, {0x1B, 0x00, 0x01, 0x00}), 400},
      {"raw size larger: literal past the block", patched("hex_twice", 2, {0x21}), 64},
      {"raw size smaller: copy past it", patched("hex_twice", 2, {0x1A}), 64},
      {"long copy past raw size", patched("zeros_300", 5, {0xC8, 0x00}), 400},
      {"match with an unwritten source", patched("hex_twice", 23, {0xFA, 0xFF}), 64},
      {"match as first item", {0x45, 0x0C, 0x08, 0x01, 0x00, 0x00, 0x80, 0x31, 0x00, 0, 0, 0}, 64},
      // "aaa" then a long token for hash("aaa") at the very end of the output.
      {"long token of length 0",
       {0x45, 0x0D, 0x05, 0x08, 0, 0, 0x80, 'a', 'a', 'a', 0x70, 0x77, 0},
       5},
      {"long token of length 2",
       {0x45, 0x0D, 0x05, 0x08, 0, 0, 0x80, 'a', 'a', 'a', 0x70, 0x77, 2},
       5},
      {"control word cut", {0x45, 0x06, 0x02, 0x00, 0x00, 0x80}, 64},
      {"level 2 flag", patched("hex_twice", 0, {0x49}), 64},
      {"stored body shorter than raw size", {0x44, 0x06, 0x04, 0x61, 0x62, 0x63}, 64},
      {"stored body longer than raw size", {0x44, 0x07, 0x03, 0x61, 0x62, 0x63, 0x64}, 64},
      {"output one byte too small", vector_named("hex_twice").block, 31},
      {"stored output too small", vector_named("random_42").block, 41},
      {"long output too small", vector_named("zeros_300").block, 299},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decompress(c.block, c.capacity).first, kCorrupt);
  }
}

TEST(QuickLzReader, RejectsEveryTruncation) {
  // Cut blocks with the header left as it was, and with its total size made to agree
  // so the body itself runs short (none of these blocks carries padding). Every block
  // of the give-up vectors, and other writers' blocks, end on an item too.
  std::vector<std::pair<std::string, const Bytes*>> cases;
  for (const char* name : {"hex_twice", "pos0_source", "zeros_300", "random_42", "sip_invite"})
    cases.emplace_back(name, &vector_named(name).block);
  for (const auto& v : vectors()) {
    if (v.name.starts_with("giveup_")) cases.emplace_back(v.name, &v.block);
    if (v.other_block) cases.emplace_back(v.name + " (other writer)", &*v.other_block);
  }
  for (const auto& [name, whole] : cases) {
    const Bytes& full = *whole;
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
      SCOPED_TRACE(name + " cut at " + std::to_string(cut));
      Bytes block(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
      const std::size_t raw_size = kv::qlz::read_header(full).raw_size;
      EXPECT_EQ(decompress(block, raw_size).first, kCorrupt);
      const kv::qlz::Header header = kv::qlz::read_header(block);
      if (!header.valid) continue;
      if (header.header_len == 3) {
        block[1] = static_cast<std::uint8_t>(cut);
      } else {
        for (int i = 0; i < 4; ++i) block[1 + i] = static_cast<std::uint8_t>(cut >> (8 * i));
      }
      EXPECT_EQ(decompress(block, raw_size).first, kCorrupt);
    }
  }
}

TEST(QuickLzWriter, RefusesEmptyInputAndSmallOutput) {
  const Bytes in(100, 0x41);
  Bytes out(in.size() + kv::qlz::kMaxOverhead);
  EXPECT_EQ(kv::qlz::compress({}, out), 0U);
  EXPECT_EQ(kv::qlz::compress(in, std::span(out).first(out.size() - 1)), 0U);
  EXPECT_GT(kv::qlz::compress(in, out), 0U);
}

Bytes random_bytes(std::mt19937& gen, std::size_t size) {
  Bytes in(size);
  for (auto& byte : in) byte = static_cast<std::uint8_t>(gen());
  return in;
}

Bytes four_letters(std::mt19937& gen, std::size_t size) {
  Bytes in(size);
  for (auto& byte : in) byte = static_cast<std::uint8_t>('a' + gen() % 4);
  return in;
}

// Runs of 1 to 40 equal bytes: matches one byte back and runs cut by the end.
Bytes runs(std::mt19937& gen, std::size_t size) {
  Bytes in;
  while (in.size() < size) in.resize(std::min(size, in.size() + 1 + gen() % 40), gen() % 3);
  return in;
}

// SIP-like text with a few bytes changed: the common case of the transport.
Bytes text_with_typos(std::mt19937& gen, std::size_t size) {
  static const std::string text =
      "INVITE sip:bob@10.0.0.2 SIP/2.0\r\nVia: SIP/2.0/UDP 10.0.0.1:5060;branch=z9hG4bK";
  Bytes in(size);
  for (std::size_t i = 0; i < size; ++i) {
    in[i] = static_cast<std::uint8_t>(gen() % 50 == 0 ? gen() : text[i % text.size()]);
  }
  return in;
}

// Inputs of every size from 1 to 3000 in several shapes survive writer then reader.
TEST(QuickLzRoundTrip, EverySizeAndShape) {
  const struct {
    const char* name;
    Bytes (*make)(std::mt19937&, std::size_t);
  } shapes[] = {
      {"random", random_bytes},
      {"four letters", four_letters},
      {"runs", runs},
      {"text with typos", text_with_typos},
  };
  for (const auto& shape : shapes) {
    std::mt19937 gen(1234);
    for (std::size_t size = 1; size <= 3000; ++size) {
      const Bytes in = shape.make(gen, size);
      const Bytes block = compress(in);
      const auto [n, out] = decompress(block, size);
      if (n != static_cast<long>(size) || out != in) {
        ADD_FAILURE() << shape.name << " of " << size << " bytes: got " << n;
        break;
      }
    }
  }
}

// Each thread keeps its own tables, and every call must see them as cleared: threads that
// compress and restore at once, many calls each, still make every reference block.
TEST(QuickLzThreads, ConcurrentCallsMakeTheReferenceBlocks) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &mismatches] {
      for (int round = 0; round < kRounds; ++round) {
        for (const auto& v : vectors()) {
          if (compress(v.input) != v.block) ++mismatches[t];
          if (decompress(v.block, v.input.size()).second != v.input) ++mismatches[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
}

}  // namespace
