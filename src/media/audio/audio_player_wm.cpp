#include "media/audio/audio_player_wm.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/clock.h"
#include "foundation/trace.h"
#include "media/audio/audio_media_link.h"
#include "media/audio/audio_player.h"
#include "platform/audio/wave_device.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kHeaders = 2;
constexpr std::size_t kHeaderBytes = 3200;  // ten 20 ms frames
constexpr auto kEmptyPoll = 10ms;
constexpr auto kCloseRetry = 320ms;
const kv::wave::WaveFormat kFormat{1, 8000, 16};

struct Player {
  std::mutex life;  // start, stop and join
  std::thread thread;

  std::mutex lock;  // the wake event, the device pointer and the saved volume
  std::condition_variable wake;
  bool signalled = true;
  std::unique_ptr<kv::wave::WaveOut> device;
  std::uint32_t saved_volume = 0;

  std::atomic<bool> run{false};
  std::atomic<bool> running{false};
  std::atomic<bool> flush_on_end{false};
  std::atomic<bool> mute{false};

  ~Player();
};
Player g;

void signal() {
  {
    const std::lock_guard lock(g.lock);
    g.signalled = true;
  }
  g.wake.notify_all();
}

// A player still running when the process ends is stopped and joined.
Player::~Player() {
  if (!thread.joinable()) return;
  {
    const std::lock_guard guard(lock);
    run = false;
    signalled = true;
  }
  wake.notify_all();
  thread.join();
}

struct Slot {
  kv::wave::WaveHeader header;
  std::uint8_t pcm[kHeaderBytes];
  // A muted buffer is free again once its audio would have played.
  bool muted = false;
  Clock::time_point muted_until;
};

class Thread {
 public:
  void run() {
    if (!open()) {
      g.running = false;
      return;
    }
    while (wait()) feed();
    finish();
  }

 private:
  bool open() {
    std::unique_ptr<kv::wave::WaveOut> device;
    const int result = kv::wave::open_out(
        kv::wave::kWaveMapper, kFormat,
        [](kv::wave::WaveMessage m, kv::wave::WaveHeader*) {
          if (m == kv::wave::WaveMessage::done) signal();
        },
        &device);
    if (result != kv::wave::kWaveOk) {
      KV_TRACE("audio_player_wm_thread: no wave-out device (%d)", result);
      return false;
    }
    device_ = device.get();
    const std::lock_guard lock(g.lock);
    g.device = std::move(device);
    return true;
  }

  bool free(Slot& s) {
    if (s.muted) {
      if (Clock::now() < s.muted_until) return false;
      s.muted = false;
    }
    return s.header.free();
  }

  // Waits for the event; false when run was cleared.
  bool wait() {
    auto until = Clock::time_point::max();
    if (poll_) until = Clock::now() + kv::clock::scaled(kEmptyPoll);
    for (const Slot& s : slots_) {
      if (s.muted) until = std::min(until, s.muted_until);
    }
    std::unique_lock lock(g.lock);
    const auto woken = [] { return g.signalled || !g.run; };
    if (until == Clock::time_point::max()) {
      g.wake.wait(lock, woken);
    } else {
      g.wake.wait_until(lock, until, woken);
    }
    g.signalled = false;
    return g.run;
  }

  // Fills every free buffer in turn from the backlog, taking one packet when it is empty.
  void feed() {
    poll_ = false;
    for (int turn = 0; turn < kHeaders; ++turn) {
      Slot& s = slots_[next_];
      if (!free(s)) break;
      if (backlog_.empty() && !backlog_.refill()) {
        poll_ = true;
        break;
      }
      if (backlog_.empty()) continue;
      std::memset(s.pcm, 0, sizeof s.pcm);
      const std::size_t n = backlog_.take(s.pcm, sizeof s.pcm);
      s.header.data = s.pcm;
      s.header.length = static_cast<std::uint32_t>(n);
      s.header.flags.store(0);
      if (g.mute) {
        muted_end_ = std::max(muted_end_, Clock::now()) +
                     kv::clock::scaled(kv::wave::audio_duration(n, kFormat));
        s.muted = true;
        s.muted_until = muted_end_;
      } else {
        device_->write(s.header);
      }
      next_ = (next_ + 1) % kHeaders;
    }
  }

  // Lets the queued audio play out for at most its length, drops the rest, then closes.
  void finish() {
    std::size_t queued = 0;
    for (Slot& s : slots_) {
      if (!s.muted && !s.header.free()) queued += s.header.length;
    }
    const auto until = Clock::now() + kv::clock::scaled(kv::wave::audio_duration(queued, kFormat));
    bool played = false;
    {
      std::unique_lock lock(g.lock);
      played = g.wake.wait_until(lock, until, [this] {
        return std::all_of(std::begin(slots_), std::end(slots_),
                           [](const Slot& s) { return s.header.free(); });
      });
    }
    if (!played) device_->reset();
    while (device_->close() != kv::wave::kWaveOk) kv::clock::sleep_for(kCloseRetry);
    {
      const std::lock_guard lock(g.lock);
      g.device.reset();
    }
    if (g.flush_on_end) kv::audio::media_recv_empty();
    g.running = false;
  }

  Slot slots_[kHeaders];
  int next_ = 0;
  bool poll_ = false;
  Clock::time_point muted_end_;
  kv::audio::PcmBacklog backlog_;
  kv::wave::WaveOut* device_ = nullptr;  // owned by g.device while open
};

}  // namespace

void audio_player_wm_start() {
  const std::lock_guard life(g.life);
  if (g.thread.joinable()) {
    if (g.run && g.running) return;
    g.thread.join();
  }
  g.flush_on_end = false;
  g.run = true;
  g.running = true;
  signal();
  g.thread = std::thread([] { Thread().run(); });
}

void audio_player_wm_stop() {
  g.flush_on_end = false;
  {
    const std::lock_guard lock(g.lock);
    g.run = false;
  }
  signal();
}

void audio_player_wm_join() {
  audio_player_wm_stop();
  const std::lock_guard life(g.life);
  if (g.thread.joinable()) g.thread.join();
}

int audio_player_wm_set_mute(int mute) {
  g.mute = mute != 0;
  signal();
  return mute;
}

int audio_player_wm_is_running() { return g.running ? 1 : 0; }

int audio_player_wm_volume_save() {
  const std::lock_guard lock(g.lock);
  if (!g.device) return -1;
  return g.device->get_volume(&g.saved_volume) == kv::wave::kWaveOk ? 0 : -1;
}

int audio_player_wm_volume_zero() {
  const std::lock_guard lock(g.lock);
  if (!g.device) return -1;
  return g.device->set_volume(0) == kv::wave::kWaveOk ? 0 : -1;
}

int audio_player_wm_volume_restore() {
  const std::lock_guard lock(g.lock);
  if (!g.device) return -1;
  return g.device->set_volume(g.saved_volume) == kv::wave::kWaveOk ? 0 : -1;
}

std::uint32_t audio_player_wm_saved_volume() {
  const std::lock_guard lock(g.lock);
  return g.saved_volume;
}
