#include "foundation/clock.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace kv::clock {
namespace {

unsigned scale_from_environment() {
  const char* text = std::getenv("KV_TIME_SCALE");
  if (text == nullptr) return 1;
  const long value = std::strtol(text, nullptr, 10);
  return value >= 1 && value <= 100000 ? static_cast<unsigned>(value) : 1;
}

std::atomic<unsigned>& scale_slot() {
  static std::atomic<unsigned> slot{scale_from_environment()};
  return slot;
}

std::atomic<WallSource> g_wall_source{nullptr};

}  // namespace

void set_time_scale(unsigned divisor) { scale_slot().store(divisor == 0 ? 1 : divisor); }

unsigned time_scale() { return scale_slot().load(); }

std::chrono::nanoseconds scaled(std::chrono::nanoseconds nominal) {
  return nominal / static_cast<std::chrono::nanoseconds::rep>(time_scale());
}

void set_wall_source(WallSource source) { g_wall_source.store(source); }

WallTime wall_now() {
  const WallSource source = g_wall_source.load();
  return source != nullptr ? source() : std::chrono::system_clock::now();
}

std::int64_t wall_seconds() {
  const WallSource source = g_wall_source.load();
  if (source == nullptr) return static_cast<std::int64_t>(std::time(nullptr));
  return std::chrono::duration_cast<std::chrono::seconds>(source().time_since_epoch()).count();
}

MonoTime mono_now() { return std::chrono::steady_clock::now(); }

void sleep_for(std::chrono::nanoseconds nominal) { std::this_thread::sleep_for(scaled(nominal)); }

}  // namespace kv::clock
