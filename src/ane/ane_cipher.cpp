/*
 * Runs AES-128-CBC through OpenSSL for two table functions that differ only in the routine they
 * hand to run. run copies the three ByteArray arguments out, calls the routine on them and turns
 * the bytes it returns into a new ByteArray. The routines check sizes and deal with padding
 * themselves, while cbc only pushes whole blocks through a cipher context made for that one call.
 * An unusable size or a failed cipher step becomes an empty vector, which c2a_bytearray turns into
 * null.
 */
#include "ane/ane_cipher.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "ane/ane_convert.h"
#include "ane/ane_fre_read.h"

namespace {

constexpr std::size_t kBlock = 16;

using Bytes = std::vector<std::uint8_t>;

// Whole blocks through the cipher, no padding of its own.
Bytes cbc(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
          std::span<const std::uint8_t> input) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // EVP_CipherUpdate may write up to a block more than its input, so the buffer has one to spare;
  // the resize below trims it to the bytes written.
  Bytes out(input.size() + kBlock);
  int written = 0;
  int tail = 0;
  // Padding is switched off after the init, so the final step fails when the input is not a
  // multiple of 16 bytes.
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data(),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &written, input.data(),
                       static_cast<int>(input.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
    return {};
  }
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

bool usable(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv) {
  return key.size() >= kBlock && iv.size() >= kBlock;
}

// Argument i as bytes; nullopt when it is missing or not a ByteArray.
std::optional<Bytes> bytes_argument(std::uint32_t argc, FREObject argv[], std::uint32_t i) {
  if (i >= argc || argv == nullptr) return std::nullopt;
  return kv::ane::fre_bytes(argv[i]);
}

using Routine = Bytes (*)(std::span<const std::uint8_t>, std::span<const std::uint8_t>,
                          std::span<const std::uint8_t>);

FREObject run(Routine routine, std::uint32_t argc, FREObject argv[]) {
  const auto data = bytes_argument(argc, argv, 0);
  const auto key = bytes_argument(argc, argv, 1);
  const auto iv = bytes_argument(argc, argv, 2);
  if (!data || !key || !iv) return nullptr;
  const Bytes out = routine(*data, *key, *iv);
  return c2a_bytearray(out.data(), static_cast<std::int64_t>(out.size()));
}

}  // namespace

Bytes encrypt_AES_CBC_128(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> iv) {
  if (!usable(key, iv)) return {};
  // From 1 to 16: 5 bytes of data get 11 bytes of value 11, and 16 bytes get a whole extra block
  // of value 16.
  const std::size_t pad = kBlock - data.size() % kBlock;
  Bytes input(data.begin(), data.end());
  input.resize(data.size() + pad, static_cast<std::uint8_t>(pad));
  return cbc(true, key.first(kBlock), iv.first(kBlock), input);
}

Bytes decrypt_AES_CBC_128(std::span<const std::uint8_t> data, std::span<const std::uint8_t> key,
                          std::span<const std::uint8_t> iv) {
  if (!usable(key, iv) || data.empty() || data.size() % kBlock != 0) return {};
  Bytes out = cbc(false, key.first(kBlock), iv.first(kBlock), data);
  // The data is not empty here, so a different size means cbc failed; leaving now also keeps
  // back() off an empty vector.
  if (out.size() != data.size()) return {};
  const std::uint8_t last = out.back();
  // The output holds at least 16 bytes, so the subtraction cannot wrap. A last byte of 0 removes
  // nothing.
  if (last <= kBlock) out.resize(out.size() - last);
  return out;
}

FREObject ane_encrypt_AES_CBC_128(FREContext, void*, std::uint32_t argc, FREObject argv[]) {
  return run(encrypt_AES_CBC_128, argc, argv);
}

FREObject ane_decrypt_AES_CBC_128(FREContext, void*, std::uint32_t argc, FREObject argv[]) {
  return run(decrypt_AES_CBC_128, argc, argv);
}
