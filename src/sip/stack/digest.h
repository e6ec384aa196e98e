// Digest answers (MD5, no qop): the hexadecimal step and the response value
// that the credential-carrying headers quote.
#pragma once

#include <string>
#include <string_view>

namespace kv::sipstack {

// MD5(MD5(user:realm:password):nonce:MD5(method:uri)), in hexadecimal.
std::string digest_response(std::string_view user, std::string_view realm,
                            std::string_view password, std::string_view method,
                            std::string_view uri, std::string_view nonce);

}  // namespace kv::sipstack
