#include "sip/stack/digest.h"

#include "foundation/md5_hex.h"

#include <string>

namespace kv::sipstack {
namespace {

std::string ha1_of(std::string_view user, std::string_view realm, std::string_view password) {
  return md5_hex(std::string(user) + ":" + std::string(realm) + ":" + std::string(password));
}

std::string ha2_of(std::string_view method, std::string_view uri) {
  return md5_hex(std::string(method) + ":" + std::string(uri));
}

}  // namespace

std::string digest_response(std::string_view user, std::string_view realm,
                            std::string_view password, std::string_view method,
                            std::string_view uri, std::string_view nonce) {
  return md5_hex(ha1_of(user, realm, password) + ":" + std::string(nonce) + ":" +
                 ha2_of(method, uri));
}

std::string digest_response_auth(std::string_view user, std::string_view realm,
                                 std::string_view password, std::string_view method,
                                 std::string_view uri, std::string_view nonce, std::string_view nc,
                                 std::string_view cnonce) {
  return md5_hex(ha1_of(user, realm, password) + ":" + std::string(nonce) + ":" + std::string(nc) +
                 ":" + std::string(cnonce) + ":auth:" + ha2_of(method, uri));
}

}  // namespace kv::sipstack
