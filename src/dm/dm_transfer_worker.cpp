#include "dm/dm_transfer_worker.h"

#include <system_error>

#include "foundation/trace.h"

namespace kv::dm {

bool WorkerThread::start(void (*body)()) {
  const std::lock_guard lock(lock_);
  // Never called on the thread itself: it starts no successor while it is alive.
  if (thread_.joinable()) thread_.join();
  try {
    thread_ = std::thread(body);
  } catch (const std::system_error& e) {
    KV_TRACE("transfer worker: no thread (%s)", e.what());
    return false;
  }
  return true;
}

void WorkerThread::join() {
  const std::lock_guard lock(lock_);
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace kv::dm
