// The data-management server's side of the "mc=" enciphered body, written from the
// frame layout over OpenSSL so that the engine's Mbed TLS path is checked against an
// independent one. The key material comes from the engine's codec settings record,
// as a deployed server would be configured with the same values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/msg_codec.h"

namespace kv::test {

using Bytes = std::vector<std::uint8_t>;

struct CipherParts {
  Bytes header;      // the 16-byte key header
  Bytes key;         // the 16-byte AES key it carries
  Bytes ciphertext;  // the CBC text with the header taken out
};

// Splits a whole "mc=1;" message into its parts; nullopt when it is malformed.
std::optional<CipherParts> mc_split(std::span<const std::uint8_t> message,
                                    const MsgCodecSettings& settings);

// Deciphers a whole message; nullopt when malformed. Zero padding stays.
std::optional<Bytes> mc_decipher(std::span<const std::uint8_t> message,
                                 const MsgCodecSettings& settings);

// Enciphers `plain` into a whole message using `variable_key` (8 bytes) and a header
// whose time byte is `time_byte`; the other header bytes are `filler`.
Bytes mc_encipher(std::span<const std::uint8_t> plain, const MsgCodecSettings& settings,
                  std::span<const std::uint8_t, 8> variable_key, std::uint8_t time_byte,
                  std::uint8_t filler = 0xA5);

// The key header carrying `variable_key` under `time_byte`, and the AES key it names.
struct KeyHeader {
  Bytes header;
  Bytes key;
};
KeyHeader mc_key_header(const MsgCodecSettings& settings,
                        std::span<const std::uint8_t, 8> variable_key, std::uint8_t time_byte,
                        std::uint8_t filler = 0xA5);

// Splices a header into CBC text (a whole number of blocks) behind "mc=1;".
Bytes mc_join(std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> header);

// AES-128-CBC with a zero IV and no padding over OpenSSL's EVP interface.
Bytes aes_cbc_nopad(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data,
                    bool encrypt);

Bytes from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace kv::test
