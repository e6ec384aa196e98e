// MD5 in lower-case hexadecimal from OpenSSL, for tests that compute a Digest
// answer themselves rather than through the engine's own MD5 step.
#pragma once

#include <openssl/evp.h>

#include <string>

namespace kv::test {

inline std::string openssl_md5_hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

}  // namespace kv::test
