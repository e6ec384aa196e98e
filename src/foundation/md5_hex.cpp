#include "foundation/md5_hex.h"

#include <osipparser2/osip_md5.h>

namespace kv {

std::string md5_hex(std::string_view text) {
  osip_MD5_CTX context;
  osip_MD5Init(&context);
  // The digest routine takes a non-const pointer but only reads through it.
  osip_MD5Update(&context, reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                 static_cast<unsigned int>(text.size()));
  unsigned char digest[16];
  osip_MD5Final(digest, &context);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(32, '0');
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return hex;
}

}  // namespace kv
