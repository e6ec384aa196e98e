#include "support/engine_event_sink.h"

#include <mutex>

#include "engine/ui_event_table.h"
#include "kestrivox/ui_events.h"

namespace kv::test {
namespace {

// The installed sink; held while an event is recorded so that a late event (a request
// the service let go of at stop) never reaches a sink being destroyed.
std::mutex g_sink_lock;
EventSink* g_sink = nullptr;

void ignore_event(int, int, std::intptr_t) {}

std::string describe(int code, std::intptr_t lParam) {
  if (code == EVENT_SERVER_CFG_GET && lParam != 0) {
    const auto* cfg = reinterpret_cast<const t_ui_server_cfg*>(lParam);
    const auto text = [](const char* t) { return std::string(t == nullptr ? "(null)" : t); };
    return "sip=" + text(cfg->sip_ip) + ":" + std::to_string(cfg->sip_port) +
           " dm=" + text(cfg->dm_ip) + ":" + std::to_string(cfg->dm_port) +
           " mdsc=" + text(cfg->mdsc_ip) + ":" + std::to_string(cfg->mdsc_port) +
           " sms=" + text(cfg->smscenter);
  }
  if (code == EVENT_BACKGROUND && lParam != 0) return reinterpret_cast<const char*>(lParam);
  return {};
}

}  // namespace

EventSink::EventSink() {
  {
    std::lock_guard hold(g_sink_lock);
    g_sink = this;
  }
  serviceSetEventCallback(&EventSink::callback);
}

EventSink::~EventSink() {
  // The engine keeps a callback once one was set; later events are only released.
  serviceSetEventCallback(&ignore_event);
  std::lock_guard hold(g_sink_lock);
  g_sink = nullptr;
}

void EventSink::on_event(std::function<void(int, int, std::intptr_t)> hook) {
  std::lock_guard hold(lock_);
  hook_ = std::move(hook);
}

void EventSink::callback(int code, int wParam, std::intptr_t lParam) {
  {
    std::lock_guard hold(g_sink_lock);
    if (g_sink != nullptr) g_sink->record(code, wParam, lParam);
  }
  kv::ui::release_payload(code, wParam, lParam);
}

void EventSink::record(int code, int wParam, std::intptr_t lParam) {
  std::function<void(int, int, std::intptr_t)> hook;
  {
    std::lock_guard hold(lock_);
    hook = hook_;
  }
  if (hook) hook(code, wParam, lParam);
  std::lock_guard hold(lock_);
  events_.push_back(
      {code, wParam, lParam != 0, describe(code, lParam), std::this_thread::get_id()});
  arrived_.notify_all();
}

bool EventSink::wait(int code, SeenEvent* seen, std::chrono::milliseconds limit, std::size_t from) {
  std::unique_lock hold(lock_);
  const auto find = [&] {
    for (std::size_t i = from; i < events_.size(); ++i) {
      if (events_[i].code == code) {
        if (seen != nullptr) *seen = events_[i];
        return true;
      }
    }
    return false;
  };
  return arrived_.wait_for(hold, limit, find);
}

bool EventSink::none_within(std::chrono::milliseconds window) {
  std::unique_lock hold(lock_);
  const std::size_t before = events_.size();
  return !arrived_.wait_for(hold, window, [&] { return events_.size() != before; });
}

std::vector<SeenEvent> EventSink::events() const {
  std::lock_guard hold(lock_);
  return events_;
}

std::size_t EventSink::count() const {
  std::lock_guard hold(lock_);
  return events_.size();
}

}  // namespace kv::test
