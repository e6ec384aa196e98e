// The media thread's passes as a test waits on them, through the media timer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "media/media_amr_io.h"
#include "media/media_timer.h"

namespace kv::test {

// The media thread's passes as a test waits on them: the media timer, armed to expire
// every 50 ms, fires at the end of a pass, after its receive and release steps.
class PassWatch {
 public:
  // Waits (bounded) until `done()` holds, checking it again after each pass. The test's
  // own use of the media timer is replaced meanwhile.
  template <class Done>
  bool until(Done done) {
    media_timer_set(kType, on_pass, 50, 0, this);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::unique_lock lock(lock_);
    bool ok = false;
    for (;;) {
      const int seen = passes_;
      lock.unlock();
      ok = done();
      lock.lock();
      if (ok || !changed_.wait_until(lock, deadline, [&] { return passes_ != seen; })) break;
    }
    lock.unlock();
    media_timer_kill(kType);
    return ok || done();
  }

 private:
  static constexpr int kType = 8;
  static void on_pass(int, int, void* self) {
    auto* watch = static_cast<PassWatch*>(self);
    {
      const std::lock_guard lock(watch->lock_);
      ++watch->passes_;
    }
    watch->changed_.notify_all();
  }

  std::mutex lock_;
  std::condition_variable changed_;
  int passes_ = 0;
};

// Waits (bounded) for the next packet of frames in the receive queue; empty when none
// came.
inline std::vector<std::uint8_t> next_queued(PassWatch& passes) {
  std::vector<std::uint8_t> out;
  passes.until([&] {
    std::uint8_t* data = nullptr;
    const int n = RecvQueue_Get(&data);
    if (n <= 0) return false;
    out.assign(data, data + n);
    std::free(data);
    return true;
  });
  return out;
}

}  // namespace kv::test
