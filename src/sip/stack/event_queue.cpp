#include "sip/stack/event_queue.h"

#include <osipparser2/osip_message.h>

#include <chrono>
#include <cstdlib>

#include "foundation/clock.h"
#include "foundation/mem.h"

namespace kv::sipstack {
namespace {

osip_message_t* copy_of(osip_message_t* message) {
  osip_message_t* copy = nullptr;
  if (message != nullptr && osip_message_clone(message, &copy) != 0) copy = nullptr;
  return copy;
}

}  // namespace

eXosip_event_t* event_new(int type, int tid, osip_message* request, osip_message* response) {
  auto* event = static_cast<eXosip_event_t*>(KV_CALLOC(1, sizeof(eXosip_event_t)));
  if (event != nullptr) {
    event->type = type;
    event->tid = tid;
    event->request = copy_of(request);
    event->response = copy_of(response);
  }
  return event;
}

void event_free(eXosip_event_t* event) {
  if (event == nullptr) return;
  if (event->request != nullptr) osip_message_free(event->request);
  if (event->response != nullptr) osip_message_free(event->response);
  if (event->ack != nullptr) osip_message_free(event->ack);
  KV_FREE(event);
}

void EventQueue::push(eXosip_event_t* event) {
  if (event == nullptr) return;
  {
    const std::lock_guard lock(lock_);
    events_.push_back(event);
  }
  ready_.notify_all();
}

eXosip_event_t* EventQueue::pop() {
  const std::lock_guard lock(lock_);
  eXosip_event_t* event = nullptr;
  if (!events_.empty()) {
    event = events_.front();
    events_.pop_front();
  }
  return event;
}

eXosip_event_t* EventQueue::wait(int nominal_ms) {
  std::unique_lock lock(lock_);
  eXosip_event_t* event = nullptr;
  if (kv::clock::wait_for(ready_, lock, std::chrono::milliseconds(nominal_ms),
                          [this] { return !events_.empty(); })) {
    event = events_.front();
    events_.pop_front();
  }
  return event;
}

int EventQueue::count() {
  const std::lock_guard lock(lock_);
  return static_cast<int>(events_.size());
}

void EventQueue::clear() {
  std::deque<eXosip_event_t*> gone;
  {
    const std::lock_guard lock(lock_);
    gone.swap(events_);
  }
  for (eXosip_event_t* event : gone) event_free(event);
}

}  // namespace kv::sipstack
