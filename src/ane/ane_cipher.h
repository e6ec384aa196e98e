// AES-128-CBC over byte arrays for the script side, with PKCS#7 padding on the way in
// and the removal rule of the interface on the way out: only the last deciphered byte
// is looked at, and a value of 16 or less removes that many bytes. Empty results
// stand for the null result the script sees.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/fre/fre.h"

// Key and IV: their first 16 bytes; shorter ones give an empty result.
std::vector<std::uint8_t> encrypt_AES_CBC_128(std::span<const std::uint8_t> data,
                                              std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t> iv);
// Data must be a non-empty whole number of blocks, else the result is empty.
std::vector<std::uint8_t> decrypt_AES_CBC_128(std::span<const std::uint8_t> data,
                                              std::span<const std::uint8_t> key,
                                              std::span<const std::uint8_t> iv);

// Table functions (data, key, iv: ByteArrays) -> ByteArray, or null when an argument is
// not a ByteArray or the result is empty.
FREObject ane_encrypt_AES_CBC_128(FREContext ctx, void* data, std::uint32_t argc, FREObject argv[]);
FREObject ane_decrypt_AES_CBC_128(FREContext ctx, void* data, std::uint32_t argc, FREObject argv[]);
