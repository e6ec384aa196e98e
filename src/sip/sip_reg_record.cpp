#include "sip/sip_reg_record.h"

#include <mutex>

#include "foundation/utf8_cut.h"

namespace kv::sip {
namespace {

std::mutex g_lock;
t_sip_reg_record g_RR{};

}  // namespace

t_sip_reg_record reg_record() {
  const std::lock_guard lock(g_lock);
  return g_RR;
}

void set_reg_record(const t_sip_reg_record& record) {
  const std::lock_guard lock(g_lock);
  g_RR = record;
}

void reg_record_clear() {
  const std::lock_guard lock(g_lock);
  g_RR = t_sip_reg_record{};
}

void reg_record_set_contact(const char* contact) {
  const std::lock_guard lock(g_lock);
  kv::utf8_copy(g_RR.contact, contact);
}

}  // namespace kv::sip
