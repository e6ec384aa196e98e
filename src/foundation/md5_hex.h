// MD5 digest of a text as 32 lower-case hex digits: the password digest of the
// data-management account and the Digest answers of the SIP stack.
#pragma once

#include <string>
#include <string_view>

namespace kv {

std::string md5_hex(std::string_view text);

}  // namespace kv
