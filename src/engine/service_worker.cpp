#include "engine/service_worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/ui_event_dispatch.h"

namespace kv::engine {
namespace {

class Worker {
 public:
  ~Worker() { join(); }

  void post(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(job));
    if (running_) return;
    // A worker that emptied its queue has ended or is ending: join it before the next.
    if (thread_.joinable()) thread_.join();
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }

  void join() {
    std::unique_lock lock(mutex_);
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) return;
    idle_.wait(lock, [this] { return !running_; });
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
    running_ = false;
    idle_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  std::thread thread_;
};

Worker& worker() {
  static Worker instance;
  return instance;
}

}  // namespace

bool in_event_callback() { return kv::ui::in_event_callback(); }

void worker_post(std::function<void()> job) { worker().post(std::move(job)); }

void worker_join() { worker().join(); }

void run_life_cycle(const std::function<void()>& call) {
  if (in_event_callback()) {
    worker_post(call);
    return;
  }
  worker_join();
  call();
}

}  // namespace kv::engine
