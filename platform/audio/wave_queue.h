// The thread every device of a backend runs: it takes handed-over buffers in order and
// lets the backend move each one's data (play it, or fill it), then gives the buffer
// back done through the device's callback. Reset, stop and close act on it from other
// threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/audio/wave_device.h"

namespace kv::wave {

// The output volume a device keeps: low word left, high word right, 0xFFFF full.
class OutVolume {
 public:
  int get(std::uint32_t* volume) const {
    if (volume == nullptr) return kWaveError;
    *volume = volume_.load();
    return kWaveOk;
  }
  int set(std::uint32_t volume) {
    volume_.store(volume);
    return kWaveOk;
  }
  std::uint32_t value() const { return volume_.load(); }

 private:
  std::atomic<std::uint32_t> volume_{0xFFFFFFFF};
};

class HeaderQueue {
 public:
  // What a transfer may ask while it runs on the device thread.
  class Turn {
   public:
    explicit Turn(HeaderQueue& queue) : queue_(queue) {}
    bool cancelled() const;
    // Waits on the queue's condition until `deadline`; false when cancelled first.
    bool wait_until(std::chrono::steady_clock::time_point deadline);

   private:
    HeaderQueue& queue_;
  };
  using Transfer = std::function<void(WaveHeader&, Turn&)>;

  // Playback runs from the start; capture runs between start and stop.
  HeaderQueue(WaveCallback callback, Transfer transfer, bool running);
  ~HeaderQueue();
  HeaderQueue(const HeaderQueue&) = delete;
  HeaderQueue& operator=(const HeaderQueue&) = delete;

  int add(WaveHeader& header);
  void start();
  // Ends the running transfer early (its buffer comes back done); queued buffers stay.
  void stop();
  // Stops, then gives every buffer back done; `keep_running` leaves playback going.
  void reset(bool keep_running);
  bool busy();
  // kWaveStillPlaying while buffers are queued; else ends the thread and tells the
  // callback the device closed.
  int close();

 private:
  void run();
  void tell(WaveMessage message, WaveHeader* header);
  void cancel_current(std::unique_lock<std::mutex>& lock);
  bool cancelled_locked() const { return cancel_ || quit_ || !running_; }

  WaveCallback callback_;
  Transfer transfer_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<WaveHeader*> queue_;
  WaveHeader* current_ = nullptr;
  bool running_;
  bool cancel_ = false;
  bool quit_ = false;
  std::thread thread_;
};

}  // namespace kv::wave
