#include "sip/stack/message_fields.h"

#include <osipparser2/osip_parser.h>

#include <cstdlib>

namespace kv::sipstack {

const char* tag_of(const osip_from_t* party) {
  osip_generic_param_t* tag = nullptr;
  char name[] = "tag";
  if (party == nullptr ||
      osip_generic_param_get_byname(const_cast<osip_list_t*>(&party->gen_params), name, &tag) !=
          0 ||
      tag == nullptr)
    return nullptr;
  return tag->gvalue;
}

std::string header_value(const osip_message_t* m, const char* name) {
  osip_header_t* h = nullptr;
  if (m == nullptr || osip_message_header_get_byname(m, name, 0, &h) < 0 || h == nullptr ||
      h->hvalue == nullptr)
    return "";
  return h->hvalue;
}

int cseq_number(const osip_message_t* m) {
  return (m != nullptr && m->cseq != nullptr && m->cseq->number != nullptr)
             ? std::atoi(m->cseq->number)
             : -1;
}

std::string call_id_text(const osip_message_t* m) {
  if (m == nullptr || m->call_id == nullptr || m->call_id->number == nullptr) return "";
  std::string text = m->call_id->number;
  if (m->call_id->host != nullptr) text += std::string("@") + m->call_id->host;
  return text;
}

bool same_call_id(const char* dialog_call_id, const osip_message_t* m) {
  const std::string text = call_id_text(m);
  return dialog_call_id != nullptr && !text.empty() && text == dialog_call_id;
}

bool same_call_id(const osip_message_t* a, const osip_message_t* b) {
  const std::string text = call_id_text(a);
  return !text.empty() && text == call_id_text(b);
}

}  // namespace kv::sipstack
