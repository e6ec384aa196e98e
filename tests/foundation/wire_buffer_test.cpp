#include "foundation/wire_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using kv::wire::Field;
using kv::wire::Kind;
using kv::wire::Layout;
using Bytes = std::vector<std::uint8_t>;

// A made-up 16-byte format with one field of every kind and a tail.
constexpr Field kSampleFields[] = {
    {"flag", 0, 1, Kind::uint},   {"count", 1, 2, Kind::uint}, {"word", 3, 4, Kind::uint},
    {"code", 7, 4, Kind::digits}, {"name", 11, 3, Kind::text}, {"raw", 14, 2, Kind::bytes},
};
constexpr Layout kSample{"sample", 16, kSampleFields};
static_assert(kSample.valid());

const Bytes kSampleBytes = {0x7F, 0x01, 0x02, 0xDE, 0xAD, 0xBE, 0xEF, '0', '4', '3',
                            '1',  'a',  'b',  0,    0x11, 0x22, 't',  'a', 'i', 'l'};

TEST(WireReader, ReadsEveryKindBigEndian) {
  kv::wire::Reader in(kSampleBytes);
  EXPECT_EQ(in.uint(kSample.field("flag")), 0x7Fu);
  EXPECT_EQ(in.uint(kSample.field("count")), 0x0102u);
  EXPECT_EQ(in.uint(kSample.field("word")), 0xDEADBEEFu);
  EXPECT_EQ(in.digits(kSample.field("code")), 431u);
  EXPECT_EQ(in.text(kSample.field("name")), "ab");
  const auto raw = in.bytes(kSample.field("raw"));
  EXPECT_EQ(Bytes(raw.begin(), raw.end()), (Bytes{0x11, 0x22}));
  const auto tail = in.tail(kSample.size);
  EXPECT_EQ(std::string(tail.begin(), tail.end()), "tail");
  EXPECT_TRUE(in.ok());
}

TEST(WireReader, TextFillingItsFieldHasNoTerminator) {
  Bytes bytes = kSampleBytes;
  bytes[13] = 'c';
  kv::wire::Reader in(bytes);
  EXPECT_EQ(in.text(kSample.field("name")), "abc");
}

TEST(WireReader, DigitsThatAreNotDigitsAreNoValueButNoBoundsFailure) {
  for (const std::uint8_t bad : {std::uint8_t{' '}, std::uint8_t{'x'}, std::uint8_t{0}}) {
    SCOPED_TRACE(static_cast<int>(bad));
    Bytes bytes = kSampleBytes;
    bytes[9] = bad;
    kv::wire::Reader in(bytes);
    EXPECT_FALSE(in.digits(kSample.field("code")));
    EXPECT_TRUE(in.ok());
  }
}

TEST(WireReader, FirstAccessOutsideFailsAndEveryLaterAccessYieldsZero) {
  // Every cut of the sample: the fields that lie wholly inside read as before until the
  // first one that does not; from then on everything is zero or empty, even fields inside.
  for (std::size_t cut = 0; cut <= kSample.size; ++cut) {
    SCOPED_TRACE(cut);
    kv::wire::Reader in{std::span(kSampleBytes).first(cut)};
    const std::uint32_t word = in.uint(kSample.field("word"));
    const std::uint32_t flag = in.uint(kSample.field("flag"));
    const std::string name = in.text(kSample.field("name"));
    const auto raw = in.bytes(kSample.field("raw"));
    const auto tail = in.tail(0);
    if (cut >= kSample.size) {
      EXPECT_TRUE(in.ok());
      EXPECT_EQ(word, 0xDEADBEEFu);
      EXPECT_EQ(raw.size(), 2u);
      continue;
    }
    EXPECT_FALSE(in.ok());
    EXPECT_EQ(flag, cut >= 7 ? 0x7Fu : 0u) << "read before or after the failure";
    EXPECT_EQ(word, cut >= 7 ? 0xDEADBEEFu : 0u);
    EXPECT_TRUE(name.empty() || cut >= 14);
    EXPECT_TRUE(raw.empty());
    EXPECT_TRUE(tail.empty());
  }
}

TEST(WireReader, KindMismatchAndTailPastTheEndFail) {
  {
    kv::wire::Reader in(kSampleBytes);
    EXPECT_EQ(in.uint(kSample.field("name")), 0u);
    EXPECT_FALSE(in.ok());
  }
  {
    kv::wire::Reader in{std::span(kSampleBytes).first(4)};
    EXPECT_TRUE(in.tail(4).empty());
    EXPECT_TRUE(in.ok()) << "an empty tail at the end is inside";
    EXPECT_TRUE(in.tail(5).empty());
    EXPECT_FALSE(in.ok());
  }
}

TEST(WireWriter, WritesEveryKindAndPadsText) {
  Bytes out(kSample.size + 4, 0xEE);
  kv::wire::Writer w(out);
  w.uint(kSample.field("flag"), 0x7F);
  w.uint(kSample.field("count"), 0x0102);
  w.uint(kSample.field("word"), 0xDEADBEEF);
  w.digits(kSample.field("code"), 431);
  w.text(kSample.field("name"), "ab");
  const std::uint8_t raw[] = {0x11, 0x22};
  w.bytes(kSample.field("raw"), raw);
  const std::uint8_t tail[] = {'t', 'a', 'i', 'l'};
  w.tail(kSample.size, tail);
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(out, kSampleBytes);
}

TEST(WireWriter, TextLongerThanItsFieldIsCut) {
  Bytes out(kSample.size, 0xEE);
  kv::wire::Writer w(out);
  w.text(kSample.field("name"), "abcdef");
  EXPECT_TRUE(w.ok());
  EXPECT_EQ(std::string(out.begin() + 11, out.begin() + 14), "abc");
  EXPECT_EQ(out[14], 0xEE);
}

TEST(WireWriter, FailsOnceAndStaysFailed) {
  struct Case {
    const char* name;
    std::size_t size;
    void (*first)(kv::wire::Writer&);
  } cases[] = {
      {"field beyond the buffer", 10,
       [](kv::wire::Writer& w) { w.digits(kSample.field("code"), 1); }},
      {"300 in one byte", 16, [](kv::wire::Writer& w) { w.uint(kSample.field("flag"), 300); }},
      {"70000 in two bytes", 16,
       [](kv::wire::Writer& w) { w.uint(kSample.field("count"), 70000); }},
      {"10000 in four digits", 16,
       [](kv::wire::Writer& w) { w.digits(kSample.field("code"), 10000); }},
      {"one byte for a two-byte run", 16,
       [](kv::wire::Writer& w) {
         const std::uint8_t one[] = {1};
         w.bytes(kSample.field("raw"), one);
       }},
      {"tail past the end", 16,
       [](kv::wire::Writer& w) {
         const std::uint8_t one[] = {1};
         w.tail(16, one);
       }},
      {"kind mismatch", 16, [](kv::wire::Writer& w) { w.text(kSample.field("word"), "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out(c.size, 0xEE);
    kv::wire::Writer w(out);
    c.first(w);
    EXPECT_FALSE(w.ok());
    w.uint(kSample.field("flag"), 1);  // inside, but after the failure
    EXPECT_FALSE(w.ok());
    EXPECT_EQ(out[0], 0xEE) << "nothing is written once failed";
  }
}

TEST(WireLayout, ValidityRules) {
  static constexpr Field overlap[] = {{"a", 0, 4, Kind::uint}, {"b", 3, 1, Kind::uint}};
  static constexpr Field order[] = {{"a", 4, 4, Kind::uint}, {"b", 0, 4, Kind::uint}};
  static constexpr Field outside[] = {{"a", 6, 4, Kind::bytes}};
  static constexpr Field three_byte_integer[] = {{"a", 0, 3, Kind::uint}};
  static constexpr Field ten_digits[] = {{"a", 0, 9, Kind::digits}, {"b", 9, 10, Kind::digits}};
  static constexpr Field twice[] = {{"a", 0, 4, Kind::uint}, {"a", 4, 4, Kind::uint}};
  static constexpr Field empty[] = {{"a", 0, 0, Kind::bytes}};
  static constexpr Field gap[] = {{"a", 0, 2, Kind::uint}, {"b", 4, 4, Kind::uint}};
  static_assert(!Layout{"", 8, overlap}.valid() && !Layout{"", 8, order}.valid());
  static_assert(!Layout{"", 8, outside}.valid() && !Layout{"", 8, three_byte_integer}.valid());
  static_assert(!Layout{"", 19, ten_digits}.valid() && !Layout{"", 8, twice}.valid());
  static_assert(!Layout{"", 8, empty}.valid());
  static_assert(Layout{"", 8, gap}.valid(), "unnamed bytes between fields are allowed");
  SUCCEED();
}

}  // namespace
