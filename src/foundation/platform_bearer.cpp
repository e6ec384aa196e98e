#include "foundation/platform_bearer.h"

#include <mutex>

#include "foundation/utf8_cut.h"

namespace {
std::mutex g_apn_lock;
char g_apn[64];
bool g_apn_stored = false;
}  // namespace

void platform_set_apn(const char* apn) {
  const std::lock_guard lock(g_apn_lock);
  g_apn_stored = true;
  kv::utf8_copy(g_apn, apn);
}

void platform_socket_hook(int) {}

namespace kv {
ApnState platform_apn() {
  const std::lock_guard lock(g_apn_lock);
  return {g_apn_stored, g_apn};
}
}  // namespace kv
