// The test peers' QuickLZ reader against the shared vectors, and on blocks that
// lie about themselves.
#include "support/sip_quicklz_reader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex_bytes(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

struct Vector {
  std::string name;
  Bytes input;
  std::vector<Bytes> blocks;  // the reference writer's, and another writer's when given
};

// The general vectors, and those that decide exactly when the writer gives up; a vector
// without another writer's block may say null or leave the field out.
const struct {
  const char* name;
  std::size_t vectors;
  std::size_t other_blocks;
} kFiles[] = {{"quicklz-vectors.json", 23, 9}, {"quicklz-giveup-vectors.json", 16, 9}};

std::vector<Vector> vectors_of(const char* file_name) {
  std::ifstream file(std::string(KV_TESTDATA_DIR) + "/" + file_name);
  const std::string json((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::regex entry(
      R"re("name"\s*:\s*"([^"]*)"\s*,\s*"input"\s*:\s*"([0-9a-f]*)"\s*,\s*"block"\s*:\s*"([0-9a-f]*)"\s*(,\s*"other_writer_block"\s*:\s*(null|"([0-9a-f]*)"))?\s*\})re");
  std::vector<Vector> all;
  for (auto it = std::sregex_iterator(json.begin(), json.end(), entry);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    Vector v{m[1], hex_bytes(m[2]), {hex_bytes(m[3])}};
    if (m[4].matched && m[5] != "null") v.blocks.push_back(hex_bytes(m[6]));
    all.push_back(std::move(v));
  }
  return all;
}

std::vector<Vector> vectors() {
  std::vector<Vector> all;
  for (const auto& f : kFiles) {
    for (auto& v : vectors_of(f.name)) all.push_back(std::move(v));
  }
  return all;
}

TEST(SipQuicklzReader, RestoresEveryVectorBlock) {
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f.name);
    const std::vector<Vector> all = vectors_of(f.name);
    ASSERT_EQ(all.size(), f.vectors) << "the vector file was read whole";
    std::size_t others = 0;
    for (const Vector& v : all) {
      SCOPED_TRACE(v.name);
      others += v.blocks.size() - 1;
      for (const Bytes& block : v.blocks) {
        const auto restored = kv::test::sip_quicklz_restore(block, 65536);
        ASSERT_TRUE(restored.has_value());
        EXPECT_EQ(*restored, v.input);
      }
    }
    EXPECT_EQ(others, f.other_blocks);
  }
}

// Every cut of a block and every size field one off is refused, never read past.
// Writes a size field of the header: 0 the block's own size, 1 the restored size.
void set_size(Bytes& block, int field, std::size_t value) {
  const bool long_header = (block[0] & 2) != 0;
  const std::size_t width = long_header ? 4 : 1;
  for (std::size_t i = 0; i < width; ++i)
    block[1 + width * static_cast<std::size_t>(field) + i] =
        static_cast<std::uint8_t>(value >> (8 * i));
}

// Blocks cut short (their size field saying so) or asking for more than their
// body gives are refused, never read past their end.
TEST(SipQuicklzReader, RefusesBlocksThatDoNotHoldWhatTheySay) {
  for (const Vector& v : vectors()) {
    SCOPED_TRACE(v.name);
    const Bytes& block = v.blocks.front();
    const std::size_t header = (block[0] & 2) != 0 ? 9 : 3;
    const std::size_t body = block.size() - header;
    // The last 4 bytes may be the writer's padding; a cut into what it wrote fails.
    for (std::size_t cut = header; cut + 4 < block.size() && body > 4; ++cut) {
      Bytes shorter(block.begin(), block.begin() + static_cast<long>(cut));
      set_size(shorter, 0, shorter.size());
      EXPECT_FALSE(kv::test::sip_quicklz_restore(shorter, 65536)) << cut;
    }
    EXPECT_FALSE(kv::test::sip_quicklz_restore(Bytes(block.begin(), block.end() - 1), 65536))
        << "one byte missing against the size field";
    Bytes bigger = block;
    set_size(bigger, 1, header == 9 ? 1u << 22 : 255);
    EXPECT_FALSE(kv::test::sip_quicklz_restore(bigger, 1u << 23)) << "the body runs out";
    if (!v.input.empty()) {
      EXPECT_FALSE(kv::test::sip_quicklz_restore(block, v.input.size() - 1))
          << "over the caller's limit";
    }
  }
  const struct {
    const char* name;
    Bytes block;
  } bad[] = {
      {"level 3 header", {0x4d, 0x0c, 0x01, 0x00, 0x00, 0x00, 0x80, 0x41, 0, 0, 0, 0}},
      {"no marker bit", {0x05, 0x0c, 0x01, 0x00, 0x00, 0x00, 0x80, 0x41, 0, 0, 0, 0}},
      {"a match before anything was hashed",
       {0x45, 0x0f, 0x0c, 0x01, 0x00, 0x00, 0x80, 0x11, 0x00, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& b : bad) EXPECT_FALSE(kv::test::sip_quicklz_restore(b.block, 65536)) << b.name;
}

}  // namespace
