#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/hotkey/kestrivox_global_hook.h"

namespace {

struct Press {
  int key;
  int flags;
  bool done = false;
  int result = 0;
};

class Hook {
 public:
  int install(KestrivoxHookCallback callback) {
    if (callback == nullptr) return 0;
    const std::lock_guard life(life_mutex_);
    const std::lock_guard lock(mutex_);
    callback_ = callback;
    if (!running_) {
      stop_ = false;
      running_ = true;
      thread_ = std::thread([this] { run(); });
    }
    return 1;
  }

  int uninstall() {
    // The callback cannot wait for its own thread (nor for the lock a removal running
    // elsewhere holds while it waits for that thread).
    if (t_on_hook_thread) return 0;
    const std::lock_guard life(life_mutex_);
    {
      const std::lock_guard lock(mutex_);
      if (!running_ || stop_) return 0;
      stop_ = true;
    }
    cv_.notify_all();
    // thread_ itself is touched only under life_mutex_; others look at running_.
    thread_.join();
    const std::lock_guard lock(mutex_);
    running_ = false;
    callback_ = nullptr;
    return 1;
  }

  int fire(int key, bool key_up) {
    Press press{key, key_up ? static_cast<int>(KV_HOOK_KEY_UP) : 0};
    std::unique_lock lock(mutex_);
    if (!running_ || stop_) return -1;
    queue_.push_back(&press);
    cv_.notify_all();
    cv_.wait(lock, [&] { return press.done; });
    return press.result;
  }

 private:
  // Delivers every queued press, in order, until told to stop with none left.
  void run() {
    t_on_hook_thread = true;
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Press* press = queue_.front();
      queue_.pop_front();
      const KestrivoxHookCallback callback = callback_;
      lock.unlock();
      const int result = callback(press->key, press->flags);
      lock.lock();
      press->result = result;
      press->done = true;
      cv_.notify_all();
    }
  }

  std::mutex life_mutex_;  // one install or uninstall at a time
  std::mutex mutex_;       // the fields below
  std::condition_variable cv_;
  KestrivoxHookCallback callback_ = nullptr;
  std::deque<Press*> queue_;
  bool stop_ = false;
  bool running_ = false;  // thread_ started and not yet joined
  std::thread thread_;

  static thread_local bool t_on_hook_thread;
};

thread_local bool Hook::t_on_hook_thread = false;

// Lives for the process: a hook still installed at exit ends with it.
Hook& hook() {
  static Hook* instance = new Hook;
  return *instance;
}

}  // namespace

extern "C" {

int InstallHook(KestrivoxHookCallback callback) { return hook().install(callback); }

int UninstallHook(void) { return hook().uninstall(); }

int KestrivoxGlobalHook_Fire(int key, int key_up) { return hook().fire(key, key_up != 0); }

}  // extern "C"
