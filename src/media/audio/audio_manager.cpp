#include "media/audio/audio_manager.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "foundation/clock.h"
#include "foundation/trace.h"
#include "media/audio/audio_media_link.h"
#include "media/audio/audio_player.h"
#include "media/audio/audio_recorder.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kTick = 35ms;
constexpr int kCompleteWaits = 105;  // about 3.7 s
constexpr int kDrainTicks = 60;
constexpr int kTimeoutTicks = 60;
constexpr int kRepeatEvery = 10;

// Everything the setters and the thread share, under one lock.
struct Machine {
  std::mutex lock;
  std::condition_variable cv;
  int action = AUDIO_ACTION_NONE;
  int state = AUDIO_STATE_IDLE;
  int player_timeout = kTimeoutTicks;
  int recorder_timeout = kTimeoutTicks;
  bool recorder_armed = false;
  bool stop_flag = false;
  bool complete = false;
  bool player_timed_out = false;
  std::uint64_t posts = 0;  // a post wakes the thread at once
  bool ending = false;      // action 5 was posted: no later post replaces it

  std::mutex life;  // starting and joining the thread
  std::thread thread;

  std::atomic<audio_action_fn> on_action{nullptr};
  std::atomic<audio_exception_fn> on_exception{nullptr};
  std::atomic<audio_release_fn> on_talk_release{nullptr};
  std::atomic<audio_release_fn> on_listen_release{nullptr};

  ~Machine();
};
Machine m;

// Posts under the lock already held.
void post_locked(int action) {
  if (m.ending) return;
  m.action = action;
  ++m.posts;
  m.cv.notify_all();
}

void set_state(int state) {
  const std::lock_guard lock(m.lock);
  m.state = state;
}

void set_complete(bool done) {
  {
    const std::lock_guard lock(m.lock);
    m.complete = done;
  }
  m.cv.notify_all();
}

// The machine's own change of the pending action, unless a newer one was posted.
void replace_pending(int expected, int action) {
  const std::lock_guard lock(m.lock);
  if (m.action == expected) m.action = action;
}

void release(const std::atomic<audio_release_fn>& slot, int is_timeout) {
  const audio_release_fn fn = slot.load();
  if (fn != nullptr) fn(is_timeout);
}

// Waits for the layer above to confirm; the exception callback when it did not.
bool audio_manager_wait_complete() {
  bool done = false;
  {
    std::unique_lock lock(m.lock);
    done = kv::clock::wait_for(m.cv, lock, kCompleteWaits * kTick, [] { return m.complete; });
  }
  if (!done) {
    KV_TRACE("audio_manager_wait_complete: no confirmation");
    const audio_exception_fn fn = m.on_exception.load();
    if (fn != nullptr) fn();
  }
  return done;
}

void start_player() {
  set_complete(false);
  audio_player_start();
  if (audio_manager_wait_complete()) {
    const std::lock_guard lock(m.lock);
    m.state = AUDIO_STATE_PLAYING;
    m.player_timeout = kTimeoutTicks;
  }
}

void start_recorder() {
  set_complete(false);
  audio_recorder_start();
  if (audio_manager_wait_complete()) set_state(AUDIO_STATE_RECORDING);
}

// Lets the player drain what is queued unless new speech or a cut-short comes, then
// stops it unless new speech arrived meanwhile.
void player_stop_sequence() {
  set_complete(false);
  int sleeps = 0;
  bool cut = false;
  for (;;) {
    {
      const std::lock_guard lock(m.lock);
      cut = m.stop_flag;
      if (m.action == AUDIO_ACTION_PLAYER_START || cut) break;
    }
    if (kv::audio::media_recv_is_empty() || sleeps >= kDrainTicks) break;
    std::unique_lock lock(m.lock);
    kv::clock::wait_for(m.cv, lock, kTick,
                        [] { return m.action == AUDIO_ACTION_PLAYER_START || m.stop_flag; });
    ++sleeps;
  }
  if (cut || sleeps >= kDrainTicks) kv::audio::media_recv_empty();
  int action = AUDIO_ACTION_NONE;
  bool timed_out = false;
  {
    const std::lock_guard lock(m.lock);
    m.stop_flag = false;
    action = m.action;
    timed_out = m.player_timed_out;
  }
  if (action != AUDIO_ACTION_PLAYER_START) {
    audio_player_stop(action == AUDIO_ACTION_RECORDER_START ? 1 : 0);
    audio_manager_wait_complete();
    set_state(AUDIO_STATE_IDLE);
    release(m.on_listen_release, timed_out ? 1 : 0);
  }
  {
    const std::lock_guard lock(m.lock);
    m.player_timed_out = false;
  }
  set_complete(true);
}

void recorder_stop_sequence() {
  set_complete(false);
  audio_recorder_stop();
  audio_manager_wait_complete();
  bool armed = false;
  {
    const std::lock_guard lock(m.lock);
    m.state = AUDIO_STATE_IDLE;
    armed = m.recorder_armed;
  }
  release(m.on_talk_release, armed ? 1 : 0);
}

void audio_manager_sm_idle(int a) {
  if (a == AUDIO_ACTION_PLAYER_START) start_player();
  if (a == AUDIO_ACTION_RECORDER_START) start_recorder();
}

// `tick`: a 35 ms tick passed (not only a post), so the time-out counts.
void audio_manager_sm_playing(int a, bool tick) {
  if (a == AUDIO_ACTION_PLAYER_START) {
    if (!tick) return;
    bool expired = false;
    {
      const std::lock_guard lock(m.lock);
      expired = --m.player_timeout <= 0;
      if (expired) m.player_timed_out = true;
    }
    if (!expired) return;
    replace_pending(AUDIO_ACTION_PLAYER_START, AUDIO_ACTION_PLAYER_STOP);
    player_stop_sequence();
    const std::lock_guard lock(m.lock);
    m.player_timeout = kTimeoutTicks;
    return;
  }
  if (a == AUDIO_ACTION_RECORDER_START) {
    player_stop_sequence();
    // New speech that arrived during the drain keeps the player; the start waits.
    const std::lock_guard lock(m.lock);
    if (m.state != AUDIO_STATE_IDLE) return;
  } else {
    if (a == AUDIO_ACTION_MANAGER_STOP) {
      const std::lock_guard lock(m.lock);
      m.stop_flag = true;
    }
    player_stop_sequence();
    return;
  }
  start_recorder();
}

void audio_manager_sm_recording(int a, bool tick) {
  if (a == AUDIO_ACTION_PLAYER_START) {
    recorder_stop_sequence();
    set_complete(false);
    kv::audio::media_recv_empty();
    start_player();
    return;
  }
  if (a != AUDIO_ACTION_RECORDER_START) {
    recorder_stop_sequence();
    return;
  }
  if (!tick) return;
  bool expired = false;
  bool repeat = false;
  {
    const std::lock_guard lock(m.lock);
    if (!m.recorder_armed) return;
    --m.recorder_timeout;
    expired = m.recorder_timeout <= 0;
    repeat = !expired && m.recorder_timeout % kRepeatEvery == 0;
  }
  if (repeat) kv::audio::media_send_request(0);
  if (!expired) return;
  replace_pending(AUDIO_ACTION_RECORDER_START, AUDIO_ACTION_RECORDER_STOP);
  recorder_stop_sequence();
  const std::lock_guard lock(m.lock);
  m.recorder_timeout = kTimeoutTicks;
  m.recorder_armed = false;
}

void audio_manager_thread() {
  const auto period = [] { return kv::clock::scaled(kTick); };
  auto next_tick = Clock::now() + period();
  std::uint64_t seen = 0;
  {
    const std::lock_guard lock(m.lock);
    seen = m.posts;
  }
  for (;;) {
    int a = AUDIO_ACTION_NONE;
    int state = AUDIO_STATE_IDLE;
    bool tick = false;
    {
      std::unique_lock lock(m.lock);
      m.cv.wait_until(lock, next_tick, [&] { return m.posts != seen; });
      const auto now = Clock::now();
      tick = now >= next_tick;
      if (tick) next_tick = now + period();
      seen = m.posts;
      a = m.action;
      state = m.state;
    }
    if (a != AUDIO_ACTION_NONE) {
      if (state == AUDIO_STATE_IDLE) audio_manager_sm_idle(a);
      if (state == AUDIO_STATE_PLAYING) audio_manager_sm_playing(a, tick);
      if (state == AUDIO_STATE_RECORDING) audio_manager_sm_recording(a, tick);
    }
    const std::lock_guard lock(m.lock);
    if (m.state == AUDIO_STATE_IDLE && a == AUDIO_ACTION_MANAGER_STOP) {
      m.action = AUDIO_ACTION_NONE;
      return;
    }
  }
}

// A thread still running when the process ends is stopped and joined.
Machine::~Machine() {
  if (!thread.joinable()) return;
  audio_manager_stop();
  thread.join();
}

}  // namespace

void audio_manager_set_action_cb(audio_action_fn fn) { m.on_action.store(fn); }

void audio_manager_set_exception_cb(audio_exception_fn fn) { m.on_exception.store(fn); }

void audio_manager_set_talk_release_cb(audio_release_fn fn) { m.on_talk_release.store(fn); }

void audio_manager_set_listen_release_cb(audio_release_fn fn) { m.on_listen_release.store(fn); }

audio_manager_callbacks audio_manager_get_callbacks() {
  return {m.on_action.load(), m.on_exception.load(), m.on_talk_release.load(),
          m.on_listen_release.load()};
}

void audio_manager_start() {
  const std::lock_guard life(m.life);
  if (m.thread.joinable()) {
    if (m.thread.get_id() == std::this_thread::get_id()) {
      KV_TRACE("audio_manager_start: called on the audio thread");
      return;
    }
    bool ending = false;
    {
      const std::lock_guard lock(m.lock);
      ending = m.ending;
    }
    if (!ending) return;
    m.thread.join();
  }
  {
    const std::lock_guard lock(m.lock);
    m.state = AUDIO_STATE_IDLE;
    m.action = AUDIO_ACTION_NONE;
    m.ending = false;
  }
  m.thread = std::thread(audio_manager_thread);
}

void audio_manager_stop() {
  const std::lock_guard lock(m.lock);
  post_locked(AUDIO_ACTION_MANAGER_STOP);
  m.stop_flag = true;
  m.ending = true;
}

void audio_manager_shutdown() {
  audio_manager_stop();
  const std::lock_guard life(m.life);
  if (m.thread.joinable() && m.thread.get_id() != std::this_thread::get_id()) m.thread.join();
}

void audio_manager_player_start() {
  const std::lock_guard lock(m.lock);
  m.stop_flag = false;
  m.recorder_armed = false;
  post_locked(AUDIO_ACTION_PLAYER_START);
}

void audio_manager_player_stop() {
  const std::lock_guard lock(m.lock);
  post_locked(AUDIO_ACTION_PLAYER_STOP);
}

void audio_manager_recorder_start() {
  const std::lock_guard lock(m.lock);
  m.recorder_timeout = kTimeoutTicks;
  m.recorder_armed = true;
  m.stop_flag = true;
  post_locked(AUDIO_ACTION_RECORDER_START);
}

void audio_manager_recorder_stop() {
  const std::lock_guard lock(m.lock);
  m.recorder_armed = false;
  post_locked(AUDIO_ACTION_RECORDER_STOP);
}

void audio_manager_player_timeout_reset() {
  const std::lock_guard lock(m.lock);
  m.player_timeout = kTimeoutTicks;
  post_locked(AUDIO_ACTION_PLAYER_START);
}

void audio_manager_recorder_timeout_reset() {
  const std::lock_guard lock(m.lock);
  m.recorder_armed = false;
  m.recorder_timeout = kTimeoutTicks;
}

void audio_manager_set_complete() { set_complete(true); }

void audio_manager_clear_complete() { set_complete(false); }

int audio_manager_get_state() {
  const std::lock_guard lock(m.lock);
  return m.state;
}
