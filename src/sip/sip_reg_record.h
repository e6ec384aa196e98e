// The user agent's one registration record: the stack's registration id, the
// registration state and the Contact that REGISTER uses.
#pragma once

#include <cstdint>

struct t_sip_reg_record {
  std::int16_t rid;  // 0 or below: none
  std::uint8_t
      reg_state;  // 0 not registered, 1 registered, 2 REGISTER pending, 3 un-REGISTER pending
  std::uint8_t flag409;
  char contact[256];
};

namespace kv::sip {

// Locked copy and replacement of g_RR, shared by the caller's and the stack's threads.
t_sip_reg_record reg_record();
void set_reg_record(const t_sip_reg_record& record);
void reg_record_clear();
void reg_record_set_contact(const char* contact);

}  // namespace kv::sip
