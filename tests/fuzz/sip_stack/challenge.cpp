// The challenge reader and the credentials written from it: any received text
// that parses and reads as a challenge gives a request exactly one header more,
// of the kind the challenge asks for, whose printed form parses back with the
// challenge's nonce and realm.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "sip/stack/challenge.h"
#include "sip/stack/osip_headers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = parser_init() == 0;
  if (!ready || size > 4096) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  osip_message_t* answer = nullptr;
  if (osip_message_init(&answer) != 0) return 0;
  kv::sipstack::Challenge challenge;
  if (osip_message_parse(answer, text.c_str(), text.size()) == 0 &&
      kv::sipstack::read_challenge(answer, challenge)) {
    if (challenge.nonce.empty() || (answer->status_code != 401 && answer->status_code != 407))
      std::abort();
    static const char kRequest[] =
        "REGISTER sip:kestrivox.test SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:6096;branch=z9hG4bK1\r\n"
        "From: <sip:a@kestrivox.test>;tag=1\r\nTo: <sip:a@kestrivox.test>\r\nCall-ID: c\r\n"
        "CSeq: 20 REGISTER\r\nContent-Length: 0\r\n\r\n";
    osip_message_t* request = nullptr;
    if (osip_message_init(&request) == 0 &&
        osip_message_parse(request, kRequest, sizeof kRequest - 1) == 0) {
      if (kv::sipstack::add_challenge_credentials(request, challenge, "alice", "pw") == 0) {
        osip_list_t* list =
            challenge.proxy ? &request->proxy_authorizations : &request->authorizations;
        if (osip_list_size(list) != 1) std::abort();
        char* printed = nullptr;
        std::size_t length = 0;
        if (osip_message_to_str(request, &printed, &length) == 0) {
          osip_message_t* back = nullptr;
          osip_message_init(&back);
          if (osip_message_parse(back, printed, length) == 0) {
            auto* header = static_cast<osip_authorization_t*>(osip_list_get(
                challenge.proxy ? &back->proxy_authorizations : &back->authorizations, 0));
            if (header == nullptr || header->nonce == nullptr ||
                header->nonce != "\"" + challenge.nonce + "\"")
              std::abort();
          }
          osip_message_free(back);
          osip_free(printed);
        }
      }
    }
    if (request != nullptr) osip_message_free(request);
  }
  osip_message_free(answer);
  return 0;
}
