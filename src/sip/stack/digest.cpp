#include "sip/stack/digest.h"

#include "foundation/md5_hex.h"

#include <string>

namespace kv::sipstack {

std::string digest_response(std::string_view user, std::string_view realm,
                            std::string_view password, std::string_view method,
                            std::string_view uri, std::string_view nonce) {
  const std::string ha1 =
      md5_hex(std::string(user) + ":" + std::string(realm) + ":" + std::string(password));
  const std::string ha2 = md5_hex(std::string(method) + ":" + std::string(uri));
  return md5_hex(ha1 + ":" + std::string(nonce) + ":" + ha2);
}

}  // namespace kv::sipstack
