// The data-management frame: a 12-character header ("%08d%s": body length, four-digit
// code) and the "mc=" enciphered document; replies carry the status in bytes 8-11.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "foundation/wire_buffer.h"

// When `length` is at least 12 and bytes 8-11 are four decimal digits: sets *status to
// their value and *document to a new NUL-terminated copy of bytes 12 to the end
// (caller frees). Otherwise sets neither.
void dm_Util_DmResponseParse(const unsigned char* frame, int length, int* status, char** document);

namespace kv::dm {

// The enciphered body follows the header of each.
inline constexpr wire::Field kFrameHeaderFields[] = {
    {"body_length", 0, 8, wire::Kind::digits},
    {"code", 8, 4, wire::Kind::text},
};
inline constexpr wire::Layout kFrameHeader{"data-management frame header", 12, kFrameHeaderFields};
static_assert(kFrameHeader.valid());

inline constexpr wire::Field kReplyHeaderFields[] = {
    {"length", 0, 8, wire::Kind::bytes},  // not read
    {"status", 8, 4, wire::Kind::digits},
};
inline constexpr wire::Layout kReplyHeader{"data-management reply header", 12, kReplyHeaderFields};
static_assert(kReplyHeader.valid());

inline constexpr std::size_t kFrameHeaderLen = kFrameHeader.size;
static_assert(kReplyHeader.size == kFrameHeaderLen);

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
