// The user agent's one registration record: the stack's registration id, the
// registration state and the Contact that REGISTER uses.
#pragma once

#include <cstdint>
#include <mutex>

struct t_sip_reg_record {
  std::int16_t rid;  // 0 or below: none
  std::uint8_t
      reg_state;  // 0 not registered, 1 registered, 2 REGISTER pending, 3 un-REGISTER pending
  std::uint8_t flag409;
  char contact[256];
  // An un-REGISTER asked for while a REGISTER was still under way: it leaves when
  // that transaction ends.
  std::uint8_t unregister_waiting;
  std::uint8_t conflicts;  // 409 answers in a row
};

namespace kv::sip {

// g_RR is shared by the caller's and the stack's threads. Each transition reads
// and writes it in one step under its lock, which is taken before the stack lock
// (never the other way round).
std::mutex& reg_record_mutex();
t_sip_reg_record& reg_record_locked();  // with reg_record_mutex() held

template <class Step>
auto reg_record_step(Step&& step) {
  const std::lock_guard lock(reg_record_mutex());
  return step(reg_record_locked());
}

t_sip_reg_record reg_record();  // a copy, for readers
void reg_record_clear();
void reg_record_set_contact(const char* contact);

}  // namespace kv::sip
