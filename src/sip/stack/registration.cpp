// The stack's registrations: the REGISTER each last sent and the address it went
// to, which the keep-alive uses.
#include <osipparser2/osip_parser.h>

#include <algorithm>
#include <string>

#include "sip/stack/request_builder.h"
#include "sip/stack/stack_internal.h"

namespace kv::sipstack {

Registration* registration_find(Stack& s, int rid) {
  auto it = std::find_if(s.registrations.begin(), s.registrations.end(),
                         [rid](const Registration& r) { return r.rid == rid; });
  return it != s.registrations.end() ? &*it : nullptr;
}

Registration* registration_of_transaction(Stack& s, int tid) {
  auto it = std::find_if(s.registrations.begin(), s.registrations.end(),
                         [tid](const Registration& r) { return r.last_tid == tid; });
  return it != s.registrations.end() ? &*it : nullptr;
}

void registrations_clear(Stack& s) {
  for (Registration& r : s.registrations)
    if (r.last != nullptr) osip_message_free(r.last);
  s.registrations.clear();
}

}  // namespace kv::sipstack

using kv::sipstack::Stack;

int eXosip_register_build_initial_register(const char* from, const char* proxy, const char* contact,
                                           int expires, osip_message** reg) {
  Stack& s = kv::sipstack::stack();
  if (s.osip == nullptr) return -1;
  osip_message_t* msg = nullptr;
  int result = kv::sipstack::build_request(&msg, "REGISTER", proxy, from, from, nullptr);
  if (result != 0) return result;
  // Expiry of an initial REGISTER: none below 0, none between 1 and 59.
  if (expires < 0) expires = 0;
  if (expires > 0 && expires < 60) expires = 60;
  if (contact != nullptr && *contact != '\0') result = osip_message_set_contact(msg, contact);
  if (result == 0) result = osip_message_set_expires(msg, std::to_string(expires).c_str());
  if (result != 0) {
    osip_message_free(msg);
    return -1;
  }
  kv::sipstack::Registration added;
  added.rid = s.next_rid++;
  added.expires = expires;
  s.registrations.push_back(added);
  *reg = msg;
  return added.rid;
}

int eXosip_register_send_register(int rid, osip_message* reg) {
  Stack& s = kv::sipstack::stack();
  kv::sipstack::Registration* found = kv::sipstack::registration_find(s, rid);
  int result = -1;
  if (found != nullptr && reg != nullptr && kv::sipstack::fits_transport(s, reg)) {
    osip_message_t* copy = nullptr;
    osip_transaction_t* tr = nullptr;
    if (osip_message_clone(reg, &copy) == 0 &&
        kv::sipstack::transaction_start_client(s, reg, &tr) == 0) {
      reg = nullptr;
      if (found->last != nullptr) osip_message_free(found->last);
      found->last = copy;
      found->last_tid = tr->transactionid;
      copy = nullptr;
      result = 0;
    }
    if (copy != nullptr) osip_message_free(copy);
  }
  if (reg != nullptr) osip_message_free(reg);
  return result;
}

int eXosip_register_remove(int rid) {
  Stack& s = kv::sipstack::stack();
  kv::sipstack::Registration* found = kv::sipstack::registration_find(s, rid);
  if (found == nullptr) return -1;
  if (found->last != nullptr) osip_message_free(found->last);
  s.registrations.erase(s.registrations.begin() + (found - s.registrations.data()));
  return 0;
}
