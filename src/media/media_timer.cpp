#include "media/media_timer.h"

#include <mutex>

#include "foundation/clock.h"

namespace {

struct media_timer_t {
  int type = 0;  // 0: disarmed
  media_timer_fn callback = nullptr;
  int timeout = 0;
  int elapsed = 0;
  int count = 0;
  int dataInt = 0;
  void* dataPtr = nullptr;
};

struct MediaTimer {
  std::mutex lock;
  media_timer_t timer;
  kv::clock::MonoTime since;  // armed, or last expired
};

MediaTimer g_timer;

std::chrono::nanoseconds timeout_of(const media_timer_t& t) {
  return kv::clock::scaled(std::chrono::milliseconds(t.timeout));
}

}  // namespace

void media_timer_set(int type, media_timer_fn callback, int timeout_ms, int dataInt,
                     void* dataPtr) {
  const std::lock_guard lock(g_timer.lock);
  g_timer.timer = {type, callback, timeout_ms, 0, 0, dataInt, dataPtr};
  g_timer.since = kv::clock::mono_now();
}

void media_timer_clear() {
  const std::lock_guard lock(g_timer.lock);
  g_timer.timer = {};
}

void media_timer_kill(int type) {
  const std::lock_guard lock(g_timer.lock);
  if (g_timer.timer.type == type) g_timer.timer = {};
}

namespace kv::media {

void media_timer_tick() {
  media_timer_t fired;
  {
    const std::lock_guard lock(g_timer.lock);
    media_timer_t& t = g_timer.timer;
    if (t.type == 0) return;
    const auto now = kv::clock::mono_now();
    const auto passed = now - g_timer.since;
    t.elapsed = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(passed * kv::clock::time_scale())
            .count());
    if (passed < timeout_of(t) || t.callback == nullptr) return;
    ++t.count;
    t.elapsed = 0;
    g_timer.since = now;
    fired = t;
  }
  fired.callback(fired.count, fired.dataInt, fired.dataPtr);
}

std::optional<std::chrono::nanoseconds> media_timer_remaining() {
  const std::lock_guard lock(g_timer.lock);
  const media_timer_t& t = g_timer.timer;
  if (t.type == 0 || t.callback == nullptr) return std::nullopt;
  const auto left = timeout_of(t) - (kv::clock::mono_now() - g_timer.since);
  return left.count() > 0 ? left : std::chrono::nanoseconds(0);
}

}  // namespace kv::media
