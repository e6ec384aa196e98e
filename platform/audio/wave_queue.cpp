#include "platform/audio/wave_queue.h"

#include <utility>
#include <vector>

namespace kv::wave {

bool HeaderQueue::Turn::cancelled() const {
  const std::lock_guard lock(queue_.lock_);
  return queue_.cancelled_locked();
}

bool HeaderQueue::Turn::wait_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(queue_.lock_);
  return !queue_.cv_.wait_until(lock, deadline, [this] { return queue_.cancelled_locked(); });
}

HeaderQueue::HeaderQueue(WaveCallback callback, Transfer transfer, bool running)
    : callback_(std::move(callback)), transfer_(std::move(transfer)), running_(running) {
  thread_ = std::thread([this] { run(); });
}

HeaderQueue::~HeaderQueue() {
  {
    const std::lock_guard lock(lock_);
    quit_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int HeaderQueue::add(WaveHeader& header) {
  {
    const std::lock_guard lock(lock_);
    if (quit_) return kWaveError;
    header.recorded = 0;
    header.flags.store(kWaveInQueue);
    queue_.push_back(&header);
  }
  cv_.notify_all();
  return kWaveOk;
}

void HeaderQueue::start() {
  {
    const std::lock_guard lock(lock_);
    running_ = true;
  }
  cv_.notify_all();
}

void HeaderQueue::cancel_current(std::unique_lock<std::mutex>& lock) {
  if (current_ == nullptr) return;
  cancel_ = true;
  cv_.notify_all();
  cv_.wait(lock, [this] { return current_ == nullptr; });
}

void HeaderQueue::stop() {
  std::unique_lock lock(lock_);
  running_ = false;
  cancel_current(lock);
}

void HeaderQueue::reset(bool keep_running) {
  std::vector<WaveHeader*> back;
  {
    std::unique_lock lock(lock_);
    const bool was_running = running_;
    running_ = false;
    cancel_current(lock);
    back.assign(queue_.begin(), queue_.end());
    queue_.clear();
    for (WaveHeader* h : back) h->flags.store(kWaveDone);
    running_ = keep_running && was_running;
  }
  for (WaveHeader* h : back) tell(WaveMessage::done, h);
}

bool HeaderQueue::busy() {
  const std::lock_guard lock(lock_);
  return current_ != nullptr || !queue_.empty();
}

int HeaderQueue::close() {
  {
    const std::lock_guard lock(lock_);
    if (current_ != nullptr || !queue_.empty()) return kWaveStillPlaying;
    quit_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  tell(WaveMessage::closed, nullptr);
  return kWaveOk;
}

void HeaderQueue::tell(WaveMessage message, WaveHeader* header) {
  if (callback_) callback_(message, header);
}

void HeaderQueue::run() {
  std::unique_lock lock(lock_);
  for (;;) {
    cv_.wait(lock, [this] { return quit_ || (running_ && !queue_.empty()); });
    if (quit_) break;
    WaveHeader* h = queue_.front();
    queue_.pop_front();
    current_ = h;
    cancel_ = false;
    lock.unlock();
    Turn turn(*this);
    transfer_(*h, turn);
    lock.lock();
    h->flags.store(kWaveDone);
    current_ = nullptr;
    cancel_ = false;
    cv_.notify_all();
    lock.unlock();
    tell(WaveMessage::done, h);
    lock.lock();
  }
}

}  // namespace kv::wave
