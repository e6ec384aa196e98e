// Deciphering arbitrary text under keys and IVs of any length: a null result or a
// result no longer than the input, never a read past a buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "ane/ane_cipher.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > 1 << 16) return 0;
  const std::size_t key_length = data[0] % 24;
  const std::size_t iv_length = data[1] % 24;
  std::span<const std::uint8_t> rest(data + 2, size - 2);
  if (rest.size() < key_length + iv_length) return 0;
  const auto key = rest.first(key_length);
  const auto iv = rest.subspan(key_length, iv_length);
  const auto text = rest.subspan(key_length + iv_length);
  if (decrypt_AES_CBC_128(text, key, iv).size() > text.size()) std::abort();
  const auto sealed = encrypt_AES_CBC_128(text, key, iv);
  if (!sealed.empty() && decrypt_AES_CBC_128(sealed, key, iv).size() != text.size()) std::abort();
  return 0;
}
