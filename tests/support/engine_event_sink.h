// The user-interface side of the engine in tests: every event the callback receives,
// recorded with its parameters, its payload released through the event table at once
// (a record kept would outlive the test's view of it), and waits with limits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kv::test {

struct SeenEvent {
  int code = 0;
  int wParam = 0;
  bool has_payload = false;
  std::string line;  // what the payload said, for records the sink knows
  std::thread::id thread;
};

class EventSink {
 public:
  // Installs the sink as the engine's callback; one sink at a time.
  EventSink();
  ~EventSink();
  EventSink(const EventSink&) = delete;
  EventSink& operator=(const EventSink&) = delete;

  // Runs on the raising thread inside the callback, before the payload is released.
  void on_event(std::function<void(int code, int wParam, std::intptr_t lParam)> hook);
  // The first event of `code` after the `from`-th recorded one, waiting at most `limit`.
  bool wait(int code, SeenEvent* seen = nullptr,
            std::chrono::milliseconds limit = std::chrono::seconds(20), std::size_t from = 0);
  // True when no event at all arrives within `window`.
  bool none_within(std::chrono::milliseconds window);
  std::vector<SeenEvent> events() const;
  std::size_t count() const;

  static void callback(int code, int wParam, std::intptr_t lParam);

 private:
  void record(int code, int wParam, std::intptr_t lParam);
  mutable std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<SeenEvent> events_;
  std::function<void(int, int, std::intptr_t)> hook_;
};

}  // namespace kv::test
