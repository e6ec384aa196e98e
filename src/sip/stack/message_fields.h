// Fields of a parsed message as the stack's modules compare them.
#pragma once

#include <osipparser2/osip_message.h>

#include <string>

namespace kv::sipstack {

// The tag of a From or To; null without one.
const char* tag_of(const osip_from_t* party);
// The value of the first header `name`; "" without one.
std::string header_value(const osip_message_t* m, const char* name);
// The CSeq number; -1 without one.
int cseq_number(const osip_message_t* m);
// The whole Call-ID, host part included, as a dialog keeps it; "" without one.
std::string call_id_text(const osip_message_t* m);
bool same_call_id(const char* dialog_call_id, const osip_message_t* m);
bool same_call_id(const osip_message_t* a, const osip_message_t* b);

}  // namespace kv::sipstack
