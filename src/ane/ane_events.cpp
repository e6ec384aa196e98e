#include "ane/ane_events.h"

#include <atomic>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "ane/ane_clock_text.h"
#include "ane/ane_event_table.h"
#include "ane/ane_trace.h"
#include "kestrivox/service_engine.h"
#include "platform/hotkey/kestrivox_global_hook.h"

namespace {

const std::uint8_t* u8(const char* text) { return reinterpret_cast<const std::uint8_t*>(text); }

struct ane_event_node {
  std::uint32_t eventId;
  std::int32_t wParam;
  std::intptr_t lParam;  // a record or text address on 64-bit too
  kv::ane::ClockText time;
  ane_event_node* next;
};

// The lock guards head, tail and the tail's link only. It is a plain static, so it
// exists from load to unload whatever contexts come and go.
struct EventQueue {
  std::mutex lock;
  ane_event_node* head = nullptr;
  ane_event_node* tail = nullptr;
};
EventQueue g_queue;

// The context, and the callbacks that are using it. An engine or hot-key thread
// enters before it reads the context and leaves after its announcement, so a close
// that clears the context and waits for the count to reach zero knows that nothing
// will touch the queue or the old context afterwards.
class ContextGate {
 public:
  FREContext enter() {
    in_flight_.fetch_add(1);
    FREContext ctx = context_.load();
    if (ctx == nullptr) leave();
    return ctx;
  }

  void leave() {
    if (in_flight_.fetch_sub(1) == 1 && closing_.load()) {
      const std::lock_guard lock(mutex_);
      idle_.notify_all();
    }
  }

  // Runtime thread only.
  void close() {
    context_.store(nullptr);
    closing_.store(true);
    {
      std::unique_lock lock(mutex_);
      idle_.wait(lock, [this] { return in_flight_.load() == 0; });
    }
    closing_.store(false);
  }

  FREContext context() const { return context_.load(std::memory_order_acquire); }
  void set_context(FREContext ctx) { context_.store(ctx); }

 private:
  std::atomic<FREContext> context_{nullptr};
  std::atomic<int> in_flight_{0};
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::condition_variable idle_;
};
ContextGate g_gate;

// The time of day for a node. Only the milliseconds change within a second, so each
// thread formats the rest once per second and writes the three digits itself.
kv::ane::ClockText stamp_now() {
  using namespace std::chrono;
  const kv::clock::WallTime now = kv::clock::wall_now();
  const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const auto second = millis >= 0 ? millis / 1000 : (millis - 999) / 1000;
  const auto in_second = static_cast<int>(millis - second * 1000);
  struct Cached {
    std::int64_t second = std::numeric_limits<std::int64_t>::min();
    kv::ane::ClockText text{};
  };
  thread_local Cached cached;
  if (second != cached.second) {
    cached.text = kv::ane::clock_text(now);
    cached.second = second;
  }
  kv::ane::ClockText out = cached.text;
  out[9] = static_cast<char>('0' + in_second / 100);
  out[10] = static_cast<char>('0' + in_second / 10 % 10);
  out[11] = static_cast<char>('0' + in_second % 10);
  return out;
}

ane_event_node* queue_pop() {
  const std::lock_guard lock(g_queue.lock);
  ane_event_node* node = g_queue.head;
  if (node != nullptr) {
    g_queue.head = node->next;
    if (g_queue.head == nullptr) g_queue.tail = nullptr;
    node->next = nullptr;
  }
  return node;
}

// Releases every queued payload; the gate is closed, so no push runs meanwhile.
void queue_drain() {
  ane_event_node* node = nullptr;
  {
    const std::lock_guard lock(g_queue.lock);
    node = g_queue.head;
    g_queue.head = g_queue.tail = nullptr;
  }
  while (node != nullptr) {
    ane_event_node* next = node->next;
    ane_event_release(node->eventId, node->wParam, node->lParam);
    delete node;
    node = next;
  }
}

// "<title>\r\n\t\t\teventId=..., wParam=..., lParam=0x..." as one time-stamped entry.
void trace_event(const char* title, std::uint32_t event, std::int32_t wParam,
                 std::intptr_t lParam) {
  if (!kv::ane::debug_mode()) return;
  char text[128];
  std::snprintf(text, sizeof text, "%s\r\n\t\t\teventId=%d, wParam=%d, lParam=0x%08" PRIxPTR, title,
                static_cast<int>(event), wParam, static_cast<std::uintptr_t>(lParam));
  ane_trace(text);
}

FREObject new_uint(std::uint32_t value) {
  FREObject out = nullptr;
  FRENewObjectFromUint32(value, &out);
  return out;
}

}  // namespace

FREContext ane_current_context() { return g_gate.context(); }

void ane_set_context(FREContext ctx) { g_gate.set_context(ctx); }

void ane_queue_open() { ane_queue_close(); }

void ane_queue_close() {
  g_gate.close();
  queue_drain();
}

bool ane_event_queue_push(std::uint32_t event, std::int32_t wParam, std::intptr_t lParam) {
  auto* node = new (std::nothrow) ane_event_node{event, wParam, lParam, stamp_now(), nullptr};
  if (node == nullptr) return false;
  const std::lock_guard lock(g_queue.lock);
  if (g_queue.tail == nullptr) {
    g_queue.head = node;
  } else {
    g_queue.tail->next = node;
  }
  g_queue.tail = node;
  return true;
}

void ane_event_release(std::uint32_t event, std::int32_t wParam, std::intptr_t lParam) {
  const kv::ane::EventParamRow* row = kv::ane::event_param_row(event);
  if (row != nullptr && row->release != nullptr && lParam != 0) row->release(wParam, lParam);
}

void onLibraryEvent(int event, int wParam, intptr_t lParam) {
  const auto code = static_cast<std::uint32_t>(event);
  FREContext ctx = g_gate.enter();
  // With no context, or no memory for the node, the event goes no further, but what
  // it carries is still given back.
  if (ctx == nullptr) {
    ane_event_release(code, wParam, lParam);
    return;
  }
  if (ane_event_queue_push(code, wParam, lParam)) {
    trace_event("Library Event:", code, wParam, lParam);
    FREDispatchStatusEventAsync(ctx, u8("ui_event"), u8("info"));
  } else {
    ane_event_release(code, wParam, lParam);
  }
  g_gate.leave();
}

FREObject ane_ui_callback(FREContext, void*, std::uint32_t, FREObject[]) {
  ane_trace("ANE Retrieving Event:");
  ane_event_node* node = queue_pop();
  FREObject result = nullptr;
  if (node != nullptr) {
    if (kv::ane::debug_mode()) {
      char line[64];
      std::snprintf(line, sizeof line, "\t\t\teventId=%d, wParam=%d, lParam=0x%08" PRIxPTR,
                    static_cast<int>(node->eventId), node->wParam,
                    static_cast<std::uintptr_t>(node->lParam));
      ane_trace_line(line);
    }
    FREObject code = new_uint(node->eventId);
    FREObject wparam = new_uint(static_cast<std::uint32_t>(node->wParam));
    FREObject time = nullptr;
    FRENewObjectFromUTF8(static_cast<std::uint32_t>(std::strlen(node->time.data())),
                         u8(node->time.data()), &time);
    FREObject param = nullptr;
    if (const kv::ane::EventParamRow* row = kv::ane::event_param_row(node->eventId)) {
      // The record is converted, then given back, before the result is built.
      param = row->convert(node->wParam, node->lParam);
      ane_event_release(node->eventId, node->wParam, node->lParam);
    } else {
      param = new_uint(static_cast<std::uint32_t>(node->lParam));
    }
    delete node;

    FREObject length = nullptr;
    FRENewObjectFromInt32(4, &length);
    FRENewObject(u8("Array"), 1, &length, &result, nullptr);
    FRESetArrayElementAt(result, 0, code);
    FRESetArrayElementAt(result, 1, wparam);
    FRESetArrayElementAt(result, 2, param);
    FRESetArrayElementAt(result, 3, time);
  }
  ane_trace_line("\t\t\tEvent retrieved. Returning to AIR.");
  return result;
}

extern "C" int onGlobalHotkey(int key, int flags) {
  const int state = serviceEngineState();
  if (state == 0) return 0;
  FREContext ctx = g_gate.enter();
  if (ctx == nullptr) return state;
  int result = state;
  if (key == 0x77) {
    const std::intptr_t up = (static_cast<std::uint32_t>(flags) & KV_HOOK_KEY_UP) != 0 ? 1 : 0;
    if (ane_event_queue_push(EVENT_GLOBAL_HOTKEY, 0x77, up)) {
      trace_event("HotKey Event:", EVENT_GLOBAL_HOTKEY, 0x77, up);
      result = FREDispatchStatusEventAsync(ctx, u8("hotkey_event"), u8("info"));
    }
  }
  g_gate.leave();
  return result;
}
