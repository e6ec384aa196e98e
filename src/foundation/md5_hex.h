// MD5 digest of a text as 32 lower-case hex digits: the password digest of the
// data-management account and the Digest answers of the SIP stack.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kv {

// Appends each byte as two lower-case hex digits.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);

std::string md5_hex(std::string_view text);

}  // namespace kv
