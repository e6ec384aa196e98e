// The one thread of a transfer queue. The queue decides, under its own lock, whether a
// worker is alive; this owner starts the thread and joins the one before it, so a
// queue never has two and no thread is left unjoined.
#pragma once

#include <mutex>
#include <thread>

namespace kv::dm {

class WorkerThread {
 public:
  // Joins the previous thread (which has already decided to end), then starts `body`;
  // false when no thread could be started.
  bool start(void (*body)());
  // Waits for the thread to end; does nothing on the thread itself or without one.
  void join();

 private:
  std::mutex lock_;
  std::thread thread_;
};

}  // namespace kv::dm
