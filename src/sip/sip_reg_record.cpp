#include "sip/sip_reg_record.h"

#include "foundation/utf8_cut.h"

namespace kv::sip {
namespace {

std::mutex g_lock;
t_sip_reg_record g_RR{};

}  // namespace

std::mutex& reg_record_mutex() { return g_lock; }

t_sip_reg_record& reg_record_locked() { return g_RR; }

t_sip_reg_record reg_record() {
  return reg_record_step([](t_sip_reg_record& rr) { return rr; });
}

void reg_record_clear() {
  reg_record_step([](t_sip_reg_record& rr) { rr = t_sip_reg_record{}; });
}

void reg_record_set_contact(const char* contact) {
  reg_record_step([contact](t_sip_reg_record& rr) { kv::utf8_copy(rr.contact, contact); });
}

}  // namespace kv::sip
