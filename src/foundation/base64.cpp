#include "foundation/base64.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "foundation/mem.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

unsigned sextet(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 255;
}

}  // namespace

int base64_encode(const unsigned char* data, int count, char** out) {
  if (data == nullptr || out == nullptr || count < 0) return -1;
  const std::size_t n = static_cast<std::size_t>(count);
  char* text = static_cast<char*>(KV_MALLOC(4 * ((n + 2) / 3) + 1));
  if (text == nullptr) return -1;
  std::size_t w = 0;
  for (std::size_t i = 0; i < n; i += 3) {
    const std::size_t left = n - i;
    const std::uint32_t group = static_cast<std::uint32_t>(data[i]) << 16 |
                                (left > 1 ? static_cast<std::uint32_t>(data[i + 1]) << 8 : 0) |
                                (left > 2 ? data[i + 2] : 0);
    text[w++] = kAlphabet[group >> 18 & 0x3F];
    text[w++] = kAlphabet[group >> 12 & 0x3F];
    text[w++] = left > 1 ? kAlphabet[group >> 6 & 0x3F] : '=';
    text[w++] = left > 2 ? kAlphabet[group & 0x3F] : '=';
  }
  text[w] = '\0';
  *out = text;
  return static_cast<int>(w);
}

int base64_decode(const char* text, unsigned char** out) {
  if (text == nullptr || out == nullptr || text[0] == '\0') return -1;
  const std::size_t length = std::strlen(text);
  auto* bytes = static_cast<unsigned char*>(KV_MALLOC(length * 4));
  if (bytes == nullptr) return -1;
  std::size_t w = 0;
  for (std::size_t i = 0; i < length; i += 4) {
    unsigned v[4] = {0, 0, 0, 0};
    int k = 0;
    for (std::size_t j = i; j < i + 4 && j < length; ++j) {
      if (text[j] != '=') v[k++] = sextet(static_cast<unsigned char>(text[j]));
    }
    // k == 0, a group of padding only, yields nothing.
    if (k == 1) bytes[w++] = static_cast<unsigned char>(v[0] << 2);
    if (k >= 2) bytes[w++] = static_cast<unsigned char>(v[0] << 2 | v[1] >> 4);
    if (k >= 3) bytes[w++] = static_cast<unsigned char>(v[1] << 4 | v[2] >> 2);
    if (k == 4) bytes[w++] = static_cast<unsigned char>(v[2] << 6 | v[3]);
  }
  *out = bytes;
  return static_cast<int>(w);
}
