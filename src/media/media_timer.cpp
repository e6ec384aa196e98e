#include "media/media_timer.h"

#include <mutex>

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
};

MediaTimer g_timer;

}  // namespace

void media_timer_set(int type, media_timer_fn callback, int timeout_ms, int dataInt,
                     void* dataPtr) {
  const std::lock_guard lock(g_timer.lock);
  g_timer.timer = {type, callback, timeout_ms, 0, 0, dataInt, dataPtr};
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

void media_timer_tick(int elapsed_ms) {
  media_timer_t fired;
  {
    const std::lock_guard lock(g_timer.lock);
    media_timer_t& t = g_timer.timer;
    if (t.type == 0) return;
    t.elapsed += elapsed_ms;
    if (t.elapsed < t.timeout || t.callback == nullptr) return;
    ++t.count;
    t.elapsed = 0;
    fired = t;
  }
  fired.callback(fired.count, fired.dataInt, fired.dataPtr);
}

}  // namespace kv::media
