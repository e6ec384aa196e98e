#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "foundation/utf8_cut.h"

namespace {

// The text in a heap block of exactly the budget (or the text, when longer), zeros
// after it: a read past what the caller owns is a sanitizer report.
std::string cut(const std::string& text, int budget) {
  const std::size_t size = std::max(text.size(), static_cast<std::size_t>(budget));
  const auto buffer = std::make_unique<char[]>(size);
  std::memcpy(buffer.get(), text.data(), text.size());
  media_util_filter_name(buffer.get(), budget);
  return std::string(buffer.get(), strnlen(buffer.get(), size));
}

// True when every character of `text` is whole as its lead byte announces.
bool whole_characters(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80   ? 1
                      : lead < 0xC0 ? 0
                      : lead < 0xE0 ? 2
                      : lead < 0xF0 ? 3
                      : lead < 0xF8 ? 4
                      : lead < 0xFC ? 5
                                    : 6;
    if (len == 0 || i + len > text.size()) return false;
    i += len;
  }
  return true;
}

TEST(FilterName, BudgetTable) {
  const std::string two_byte = "\xC3\xA9";        // é
  const std::string three_byte = "\xE4\xB8\xAD";  // 中
  const struct {
    const char* name;
    std::string text;
    int budget;
    std::string expected;
  } cases[] = {
      {"25 letters, budget 19", std::string(25, 'a'), 19, std::string(18, 'a')},
      {"17 letters then a 2-byte character", std::string(17, 'b') + two_byte + "tail", 19,
       std::string(17, 'b')},
      {"short text unchanged", "abcdefghij", 19, "abcdefghij"},
      {"18 letters fit exactly", std::string(18, 'c'), 19, std::string(18, 'c')},
      {"three-byte characters", three_byte + three_byte + three_byte, 7, three_byte + three_byte},
      {"stray continuation byte", "ab\x80zz", 19, "ab"},
      {"character cut short by the terminator", "ab\xE4\xB8", 19, "ab"},
      {"no terminator, a lead byte in the last place", std::string(18, 'a') + "\xE4", 19,
       std::string(18, 'a')},
      {"budget 0 leaves the text", "abc", 0, "abc"},
      {"budget 1 empties the text", "abc", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cut(c.text, c.budget), c.expected);
  }
  media_util_filter_name(nullptr, 19);
}

TEST(FilterName, NeverLeavesAPartialCharacter) {
  std::mt19937 gen(7);
  const char* pieces[] = {"a", "\xC3\xA9", "\xE4\xB8\xAD", "\xF0\x9F\x98\x80"};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int count = static_cast<int>(gen() % 20);
    for (int i = 0; i < count; ++i) text += pieces[gen() % 4];
    const int budget = static_cast<int>(gen() % 40) + 1;
    const std::string result = cut(text, budget);
    ASSERT_TRUE(whole_characters(result)) << text << " budget " << budget;
    ASSERT_LT(result.size(), static_cast<std::size_t>(budget));
    ASSERT_EQ(text.compare(0, result.size(), result), 0);
  }
}

TEST(Utf8Copy, FixedFieldsHoldWholeCharactersAndAreZeroFilled) {
  char field[8];
  std::memset(field, 'x', sizeof field);
  kv::utf8_copy(field, "ab\xE4\xB8\xAD\xE4\xB8\xAD");  // 2 + 3 + 3 bytes: only 5 fit
  EXPECT_STREQ(field, "ab\xE4\xB8\xAD");
  for (std::size_t i = 5; i < sizeof field; ++i) EXPECT_EQ(field[i], '\0');
  kv::utf8_copy(field, static_cast<const char*>(nullptr));
  EXPECT_STREQ(field, "");
  kv::utf8_copy(field, "1234567890");
  EXPECT_STREQ(field, "1234567");
}

}  // namespace
