// The data-management frame: a 12-character header ("%08d%s": body length, four-digit
// code) and the "mc=" enciphered document; replies carry the status in bytes 8-11.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

// When `length` is at least 12 and bytes 8-11 are four decimal digits: sets *status to
// their value and *document to a new NUL-terminated copy of bytes 12 to the end
// (caller frees). Otherwise sets neither.
void dm_Util_DmResponseParse(const unsigned char* frame, int length, int* status, char** document);

namespace kv::dm {

inline constexpr std::size_t kFrameHeaderLen = 12;

// The frame for `document` under `code` (four digits); nullopt when the code is not
// four characters or enciphering fails.
std::optional<std::vector<std::uint8_t>> build_frame(std::string_view code,
                                                     std::string_view document);

// Bytes 8-11 of a reply when they are exactly four decimal digits.
std::optional<int> reply_status(std::span<const std::uint8_t> reply);

// Deciphers a reply frame; false (outputs untouched) when it is too short, will not
// decipher, or its status is not four digits. *document is malloc'd.
bool decode_reply(std::span<const std::uint8_t> reply, int* status, char** document);

}  // namespace kv::dm
