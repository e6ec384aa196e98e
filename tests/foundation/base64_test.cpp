#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "foundation/base64.h"

namespace {

std::string encode(const std::string& data) {
  char* text = nullptr;
  const int n = base64_encode(reinterpret_cast<const unsigned char*>(data.data()),
                              static_cast<int>(data.size()), &text);
  EXPECT_GE(n, 0);
  std::string out(text, static_cast<std::size_t>(n));
  EXPECT_EQ(out.size(), std::string(text).size());
  std::free(text);
  return out;
}

std::string decode(const char* text) {
  unsigned char* bytes = nullptr;
  const int n = base64_decode(text, &bytes);
  if (n < 0) return "<error>";
  std::string out(reinterpret_cast<char*>(bytes), static_cast<std::size_t>(n));
  std::free(bytes);
  return out;
}

TEST(Base64, Rfc4648VectorsBothWays) {
  const struct {
    const char* plain;
    const char* coded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(encode(c.plain), c.coded);
    if (c.coded[0] != '\0') {
      EXPECT_EQ(decode(c.coded), c.plain);
    }
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::string data;
  for (int i = 0; i < 256; ++i) data.push_back(static_cast<char>(i));
  for (std::size_t len = 0; len <= data.size(); len += 37) {
    const std::string part = data.substr(0, len);
    const std::string coded = encode(part);
    EXPECT_EQ(coded.size(), 4 * ((len + 2) / 3));
    if (!coded.empty()) {
      EXPECT_EQ(decode(coded.c_str()), part);
    }
  }
}

TEST(Base64, DecoderEdges) {
  EXPECT_EQ(decode(""), "<error>");
  EXPECT_EQ(decode(nullptr), "<error>");
  // Six characters without padding: three bytes, then one from the two-character rest.
  EXPECT_EQ(decode("Zm9vYg"), "foob");
  // A group of padding only contributes nothing.
  EXPECT_EQ(decode("Zm9v===="), "foo");
  char* text = nullptr;
  EXPECT_EQ(base64_encode(nullptr, 3, &text), -1);
}

}  // namespace
