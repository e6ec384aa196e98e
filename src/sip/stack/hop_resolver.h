// Names of next hops that our own configuration gives (the registrar's domain,
// the proxy), looked up on a thread of their own and kept for the life of the
// stack: no send waits for a lookup under the stack lock. A request to a name
// still being looked up leaves once the lookup ends.
#pragma once

#include <netinet/in.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sip/stack/osip_headers.h"

namespace kv::sipstack {

struct Stack;

class HopResolver {
 public:
  HopResolver() = default;
  HopResolver(const HopResolver&) = delete;
  HopResolver& operator=(const HopResolver&) = delete;
  ~HopResolver();

  // Stack lock held. The address of `name` when a lookup found it.
  bool known(const std::string& name, in_addr& out) const;
  // Stack lock held. Keeps `first_send` (taken) of the transaction `tid` until
  // `name` is looked up, and starts that lookup unless one runs. After it, the
  // send goes to the transaction: to the address found, or failing as a send to
  // an unknown name fails.
  void hold_until_known(Stack& s, const std::string& name, int tid, osip_event_t* first_send);
  // Without the stack lock: ends the thread (a lookup under way is waited for)
  // and frees what waits; names found are forgotten.
  void stop();
  int lookups() const { return lookups_; }  // stack lock held

 private:
  void run(Stack& s);

  // Under the stack lock.
  std::unordered_map<std::string, in_addr> known_;
  std::unordered_map<std::string, std::vector<std::pair<int, osip_event_t*>>> waiting_;
  int lookups_ = 0;

  std::mutex queue_lock_;
  std::condition_variable queued_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kv::sipstack
