// Digest challenges (401 and 407 answers) and the credentials that answer them:
// reading a challenge, remembering it per Call-ID, and writing the Authorization
// or Proxy-Authorization header of a request, with qop=auth or without.
#pragma once

#include <osipparser2/osip_message.h>

#include <string>
#include <string_view>

namespace kv::sipstack {

struct Challenge {
  bool proxy = false;  // a 407: answered in Proxy-Authorization
  std::string realm;
  std::string nonce;
  std::string opaque;  // as it came, quotes included; empty when absent
  bool qop_auth = false;
  int nonce_count = 0;  // answers given to it so far
};

// The first Digest challenge of a 401 or 407 answer; false when the answer has
// none we can answer: no nonce, an algorithm other than MD5, or a qop list
// without "auth".
bool read_challenge(const osip_message_t* answer, Challenge& out);

// Adds credentials for `challenge` to `request` with the password of `userid`,
// counting one more answer to it; the cnonce comes from the random seam. 0 or -1.
int add_challenge_credentials(osip_message_t* request, Challenge& challenge,
                              std::string_view userid, std::string_view password);

// The pre-emptive Authorization of a REGISTER: RFC 2617 MD5 without qop for a
// challenge made up locally (an empty nonce). 0 or -1.
int add_preemptive_authorization(osip_message_t* request, std::string_view username,
                                 std::string_view realm, std::string_view password);

}  // namespace kv::sipstack
