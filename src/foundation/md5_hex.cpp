#include "foundation/md5_hex.h"

#include <osipparser2/osip_md5.h>

namespace kv {

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
}

std::string md5_hex(std::string_view text) {
  osip_MD5_CTX context;
  osip_MD5Init(&context);
  // The digest routine takes a non-const pointer but only reads through it.
  osip_MD5Update(&context, reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                 static_cast<unsigned int>(text.size()));
  unsigned char digest[16];
  osip_MD5Final(digest, &context);
  std::string hex;
  hex.reserve(32);
  append_hex(hex, digest);
  return hex;
}

}  // namespace kv
