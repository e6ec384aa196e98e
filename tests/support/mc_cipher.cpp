#include "support/mc_cipher.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace kv::test {
namespace {

constexpr std::size_t kPrefix = 5;  // "mc=1;"

std::size_t splice_for_body(std::size_t body_len) { return (2 * (body_len / 16)) % 16; }

}  // namespace

Bytes aes_cbc_nopad(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                    bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const std::uint8_t iv[16] = {};
  Bytes out(data.size() + 16);
  int written = 0;
  int tail = 0;
  if (!ctx || key.size() != 16 ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv, encrypt ? 1 : 0) !=
          1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out.data(), &written, data.data(),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
    return {};
  }
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

std::optional<CipherParts> mc_split(std::span<const std::uint8_t> message,
                                    const MsgCodecSettings& settings) {
  if (message.size() < kPrefix + 32 || std::memcmp(message.data(), "mc=1;", kPrefix) != 0)
    return std::nullopt;
  const auto body = message.subspan(kPrefix);
  if (body.size() % 16 != 0) return std::nullopt;
  const std::size_t s = splice_for_body(body.size());
  CipherParts parts;
  parts.header.assign(body.begin() + static_cast<long>(s),
                      body.begin() + static_cast<long>(s + 16));
  parts.ciphertext.assign(body.begin(), body.begin() + static_cast<long>(s));
  parts.ciphertext.insert(parts.ciphertext.end(), body.begin() + static_cast<long>(s + 16),
                          body.end());
  const auto& row = settings.key_positions[parts.header[settings.time_position] % 8];
  parts.key.resize(16);
  for (std::size_t i = 0; i < 8; ++i) parts.key[i] = parts.header[row[i]];
  std::memcpy(parts.key.data() + 8, settings.fixed_key.data(), 8);
  return parts;
}

std::optional<Bytes> mc_decipher(std::span<const std::uint8_t> message,
                                 const MsgCodecSettings& settings) {
  const auto parts = mc_split(message, settings);
  if (!parts) return std::nullopt;
  Bytes plain = aes_cbc_nopad(parts->key, parts->ciphertext, false);
  if (plain.size() != parts->ciphertext.size()) return std::nullopt;
  return plain;
}

KeyHeader mc_key_header(const MsgCodecSettings& settings,
                        std::span<const std::uint8_t, 8> variable_key, std::uint8_t time_byte,
                        std::uint8_t filler) {
  KeyHeader out{Bytes(16, filler), Bytes(16)};
  out.header[settings.time_position] = time_byte;
  const auto& row = settings.key_positions[time_byte % 8];
  for (std::size_t i = 0; i < 8; ++i) {
    out.header[row[i]] = variable_key[i];
    out.key[i] = variable_key[i];
  }
  std::memcpy(out.key.data() + 8, settings.fixed_key.data(), 8);
  return out;
}

Bytes mc_join(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> header) {
  const std::size_t s = splice_for_body(ciphertext.size() + 16);
  Bytes message{'m', 'c', '=', '1', ';'};
  message.insert(message.end(), ciphertext.begin(), ciphertext.begin() + static_cast<long>(s));
  message.insert(message.end(), header.begin(), header.end());
  message.insert(message.end(), ciphertext.begin() + static_cast<long>(s), ciphertext.end());
  return message;
}

Bytes mc_encipher(std::span<const std::uint8_t> plain, const MsgCodecSettings& settings,
                  std::span<const std::uint8_t, 8> variable_key, std::uint8_t time_byte,
                  std::uint8_t filler) {
  Bytes padded(plain.begin(), plain.end());
  padded.resize((plain.size() + 15) / 16 * 16, 0);
  const KeyHeader kh = mc_key_header(settings, variable_key, time_byte, filler);
  return mc_join(aes_cbc_nopad(kh.key, padded, true), kh.header);
}

Bytes from_hex(std::string_view hex) {
  Bytes out;
  out.reserve(hex.size() / 2);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace kv::test
