// Digest answers (MD5): the response value that the credential-carrying headers
// quote, without qop and with qop=auth.
#pragma once

#include <string>
#include <string_view>

namespace kv::sipstack {

// MD5(MD5(user:realm:password):nonce:MD5(method:uri)), in hexadecimal.
std::string digest_response(std::string_view user, std::string_view realm,
                            std::string_view password, std::string_view method,
                            std::string_view uri, std::string_view nonce);

// MD5(MD5(user:realm:password):nonce:nc:cnonce:auth:MD5(method:uri)).
std::string digest_response_auth(std::string_view user, std::string_view realm,
                                 std::string_view password, std::string_view method,
                                 std::string_view uri, std::string_view nonce, std::string_view nc,
                                 std::string_view cnonce);

}  // namespace kv::sipstack
