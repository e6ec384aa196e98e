// The SDP a call's other party sent: the body of an incoming INVITE, or of the
// answer to ours.
#include <osipparser2/sdp_message.h>

#include <cstring>
#include <string>

#include "sip/stack/stack_internal.h"

namespace kv::sipstack {

sdp_message_t* sdp_parse(const char* text, std::size_t len) {
  if (text == nullptr) return nullptr;
  // libosip2's reader runs past the end of a text whose last line, a media line
  // without formats, ends in a bare line feed: every line ends in CR LF here.
  std::string lines;
  lines.reserve(len + len / 8 + 2);
  for (std::size_t i = 0; i < len && text[i] != '\0'; ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) lines += '\r';
    lines += text[i];
  }
  if (lines.size() < 2 || lines.compare(lines.size() - 2, 2, "\r\n") != 0) lines += "\r\n";
  sdp_message_t* sdp = nullptr;
  if (sdp_message_init(&sdp) != 0) return nullptr;
  if (sdp_message_parse(sdp, lines.c_str()) != 0) {
    sdp_message_free(sdp);
    sdp = nullptr;
  }
  return sdp;
}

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
  return sdp_parse(body->body, body->length);
}

}  // namespace kv::sipstack

sdp_message* eXosip_parse_sdp(const char* text, std::size_t len) {
  return kv::sipstack::sdp_parse(text, len);
}
