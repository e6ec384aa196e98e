#include "sip/stack/hop_resolver.h"

#include <netdb.h>
#include <sys/socket.h>

#include "foundation/trace.h"
#include "sip/stack/stack_internal.h"

namespace kv::sipstack {

HopResolver::~HopResolver() { stop(); }

bool HopResolver::known(const std::string& name, in_addr& out) const {
  const auto it = known_.find(name);
  if (it == known_.end()) return false;
  out = it->second;
  return true;
}

void HopResolver::hold_until_known(Stack& s, const std::string& name, int tid,
                                   osip_event_t* first_send) {
  auto& held = waiting_[name];
  held.emplace_back(tid, first_send);
  if (held.size() > 1) return;  // its lookup runs already
  {
    const std::lock_guard lock(queue_lock_);
    queue_.push_back(name);
    stopping_ = false;
  }
  queued_.notify_one();
  if (!thread_.joinable()) thread_ = std::thread([this, &s] { run(s); });
}

void HopResolver::stop() {
  {
    const std::lock_guard lock(queue_lock_);
    stopping_ = true;
    queue_.clear();
  }
  queued_.notify_one();
  if (thread_.joinable()) thread_.join();
  for (auto& [name, held] : waiting_)
    for (auto& [tid, event] : held) osip_event_free(event);
  waiting_.clear();
  known_.clear();
  lookups_ = 0;
}

void HopResolver::run(Stack& s) {
  std::unique_lock queue(queue_lock_);
  for (;;) {
    queued_.wait(queue, [this] { return stopping_ || !queue_.empty(); });
    if (stopping_) break;
    const std::string name = queue_.front();
    queue_.pop_front();
    queue.unlock();
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const bool ok = getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0 && found != nullptr;
    in_addr address{};
    if (ok) address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    if (found != nullptr) freeaddrinfo(found);
    {
      const std::lock_guard lock(s.lock);
      ++lookups_;
      if (ok) {
        known_[name] = address;
      } else {
        KV_TRACE("hop_resolver: no address for %s", name.c_str());
      }
      const auto held = waiting_.find(name);
      if (held != waiting_.end()) {
        for (auto& [tid, event] : held->second) {
          osip_transaction_t* tr = transaction_find(s, tid);
          if (tr != nullptr) {
            transaction_add_event(s, tr, event);
          } else {
            osip_event_free(event);
          }
        }
        waiting_.erase(held);
      }
      wake(s);
    }
    queue.lock();
  }
}

}  // namespace kv::sipstack
