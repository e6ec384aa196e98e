// The media thread's passes as a test waits on them, through the media timer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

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

}  // namespace kv::test
