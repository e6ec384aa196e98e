// The stack's queue of events for the signalling layer: filled on the stack
// thread, taken one at a time by the event pump (or a waiting caller).
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>

#include "sip/stack/sip_event.h"

namespace kv::sipstack {

// A new event of `type` with copies of the given messages (either may be null).
eXosip_event_t* event_new(int type, int tid, osip_message* request, osip_message* response);
void event_free(eXosip_event_t* event);

class EventQueue {
 public:
  void push(eXosip_event_t* event);
  eXosip_event_t* pop();
  eXosip_event_t* wait(int nominal_ms);
  int count();
  void clear();

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<eXosip_event_t*> events_;
};

}  // namespace kv::sipstack
