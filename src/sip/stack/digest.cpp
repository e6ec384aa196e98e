#include "sip/stack/digest.h"

#include <osipparser2/osip_md5.h>

#include <string>

namespace kv::sipstack {

std::string md5_hex(std::string_view text) {
  osip_MD5_CTX ctx;
  osip_MD5Init(&ctx);
  // The routine takes a non-const pointer but only reads.
  osip_MD5Update(&ctx, reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
                 static_cast<unsigned int>(text.size()));
  unsigned char digest[16];
  osip_MD5Final(digest, &ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex(32, '0');
  for (int i = 0; i < 16; ++i) {
    hex[2 * i] = kHex[digest[i] >> 4];
    hex[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return hex;
}

std::string digest_response(std::string_view user, std::string_view realm,
                            std::string_view password, std::string_view method,
                            std::string_view uri, std::string_view nonce) {
  const std::string ha1 =
      md5_hex(std::string(user) + ":" + std::string(realm) + ":" + std::string(password));
  const std::string ha2 = md5_hex(std::string(method) + ":" + std::string(uri));
  return md5_hex(ha1 + ":" + std::string(nonce) + ":" + ha2);
}

}  // namespace kv::sipstack
