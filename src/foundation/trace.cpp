#include "foundation/trace.h"

#include <atomic>

namespace {
std::atomic<void*> g_hook{nullptr};
std::atomic<int> g_level{0};
}  // namespace

void trace_log(const char*, int, const char*, ...) {}

void trace_timestamp(const char*, int, const char*) {}

void* trace_set_hook(void* hook) {
  g_hook.store(hook);
  return hook;
}

int trace_get_level() { return g_level.load(); }

void trace_set_level(int level) { g_level.store(level); }
