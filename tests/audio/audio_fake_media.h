// The media layer as the audio side sees it, for tests: a receive queue the test fills,
// a log of the frames sent (with where a marker came) and of the talk requests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "media/audio/audio_media_link.h"

namespace kv::test {

class FakeMedia {
 public:
  using Bytes = std::vector<std::uint8_t>;

  static FakeMedia& get() {
    static FakeMedia media;
    return media;
  }
  // Registers the fake with the audio side, emptied.
  void install() {
    {
      const std::lock_guard g(lock_);
      queue_.clear();
      sent_.clear();
      markers_.clear();
      empties_ = 0;
      requests_ = 0;
      flushes_ = 0;
    }
    static const audio_media_ops ops{recv_get, recv_is_empty, recv_empty,
                                     amr_send, set_marker,    send_request};
    audio_set_media_ops(&ops);
  }
  void uninstall() { audio_set_media_ops(nullptr); }

  void push(const Bytes& packet) {
    const std::lock_guard g(lock_);
    queue_.push_back(packet);
  }
  // Takes every queued packet, as a player would.
  void drain() {
    const std::lock_guard g(lock_);
    queue_.clear();
    cv_.notify_all();
  }
  std::size_t queued() {
    const std::lock_guard g(lock_);
    return queue_.size();
  }
  int empties() {
    const std::lock_guard g(lock_);
    return empties_;
  }
  int requests() {
    const std::lock_guard g(lock_);
    return requests_;
  }
  int flushes() {
    const std::lock_guard g(lock_);
    return flushes_;
  }
  std::vector<Bytes> sent() {
    const std::lock_guard g(lock_);
    return sent_;
  }
  // For each marker set, the number of frames sent before it.
  std::vector<std::size_t> markers() {
    const std::lock_guard g(lock_);
    return markers_;
  }
  // Waits up to `limit` of real time for `done()`, checked whenever the fake changes.
  template <class Predicate>
  bool wait(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock g(lock_);
    return cv_.wait_for(g, limit, [&] {
      g.unlock();
      const bool d = done();
      g.lock();
      return d;
    });
  }
  void poke() { cv_.notify_all(); }

 private:
  static int recv_get(std::uint8_t** buffer) {
    auto& f = get();
    const std::lock_guard g(f.lock_);
    if (f.queue_.empty()) return 0;
    Bytes packet = std::move(f.queue_.front());
    f.queue_.pop_front();
    f.cv_.notify_all();
    *buffer = static_cast<std::uint8_t*>(std::malloc(packet.size()));
    std::memcpy(*buffer, packet.data(), packet.size());
    return static_cast<int>(packet.size());
  }
  static int recv_is_empty() {
    auto& f = get();
    const std::lock_guard g(f.lock_);
    return f.queue_.empty() ? 1 : 0;
  }
  static void recv_empty() {
    auto& f = get();
    const std::lock_guard g(f.lock_);
    f.queue_.clear();
    ++f.empties_;
    f.cv_.notify_all();
  }
  static int amr_send(const std::uint8_t* frame, int length, int flush) {
    auto& f = get();
    const std::lock_guard g(f.lock_);
    if (frame == nullptr && length == 0 && flush == 1) ++f.flushes_;
    if (frame != nullptr && length > 0) f.sent_.emplace_back(frame, frame + length);
    f.cv_.notify_all();
    return 0;
  }
  static void set_marker(int flag) {
    auto& f = get();
    const std::lock_guard g(f.lock_);
    if (flag != 0) f.markers_.push_back(f.sent_.size());
  }
  static int send_request(int sip_index) {
    auto& f = get();
    const std::lock_guard g(f.lock_);
    if (sip_index == 0) ++f.requests_;
    f.cv_.notify_all();
    return 0;
  }

  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<Bytes> queue_;
  std::vector<Bytes> sent_;
  std::vector<std::size_t> markers_;
  int empties_ = 0;
  int requests_ = 0;
  int flushes_ = 0;
};

}  // namespace kv::test
