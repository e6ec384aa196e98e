// The SDP a call's other party sent: the body of an incoming INVITE, or of the
// answer to ours.
#include <osipparser2/sdp_message.h>

#include <cstring>

#include "sip/stack/stack_internal.h"

namespace kv::sipstack {

sdp_message_t* sdp_of_message(const osip_message_t* message) {
  if (message == nullptr) return nullptr;
  const osip_content_type_t* type = message->content_type;
  // A body without a type is read as SDP; a typed one only when it says so.
  if (type != nullptr && (type->type == nullptr || type->subtype == nullptr ||
                          osip_strcasecmp(type->type, "application") != 0 ||
                          osip_strcasecmp(type->subtype, "sdp") != 0))
    return nullptr;
  auto* body = static_cast<osip_body_t*>(osip_list_get(&message->bodies, 0));
  if (body == nullptr || body->body == nullptr) return nullptr;
  sdp_message_t* sdp = nullptr;
  if (sdp_message_init(&sdp) != 0) return nullptr;
  if (sdp_message_parse(sdp, body->body) != 0) {
    sdp_message_free(sdp);
    sdp = nullptr;
  }
  return sdp;
}

}  // namespace kv::sipstack
