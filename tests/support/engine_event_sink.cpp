#include "support/engine_event_sink.h"

#include <cstring>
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

// Bounded by the fields, which the network may have filled to the last byte.
std::string mark_text(const t_ui_usermark& mark) {
  return std::string(mark.vexoid, strnlen(mark.vexoid, sizeof mark.vexoid)) + "/" +
         std::string(mark.name, strnlen(mark.name, sizeof mark.name));
}

std::string describe(int code, std::intptr_t lParam) {
  if (code == EVENT_SERVER_CFG_GET && lParam != 0) {
    const auto* cfg = reinterpret_cast<const t_ui_server_cfg*>(lParam);
    const auto text = [](const char* t) { return std::string(t == nullptr ? "(null)" : t); };
    return "sip=" + text(cfg->sip_ip) + ":" + std::to_string(cfg->sip_port) +
           " dm=" + text(cfg->dm_ip) + ":" + std::to_string(cfg->dm_port) +
           " mdsc=" + text(cfg->mdsc_ip) + ":" + std::to_string(cfg->mdsc_port) +
           " sms=" + text(cfg->smscenter);
  }
  const kv::ui::EventDesc* desc = kv::ui::find_event(code);
  if (desc == nullptr) return {};
  // A plain integer is told even when it is 0 (session index 0).
  if (desc->payload == kv::ui::PayloadKind::integer) return std::to_string(lParam);
  if (lParam == 0) return {};
  if (desc->payload == kv::ui::PayloadKind::text) return reinterpret_cast<const char*>(lParam);
  if (code == EVENT_MEDIA_STATE_LISTEN || code == EVENT_MEDIA_CHAT_ADDUSER ||
      code == EVENT_MEDIA_CHAT_DELUSER || code == EVENT_CHATROOMS_KICK_USER ||
      code == EVENT_CHATROOMS_SHUTUP) {
    const auto* mark = reinterpret_cast<const t_ui_usermark*>(lParam);
    return mark_text(*mark);
  }
  // Room gifts: "room value: id/name gift x count @ level; ...".
  if (code == EVENT_CHATROOMS_GIFT) {
    const auto* one = reinterpret_cast<const t_ui_chat_info_one*>(lParam);
    std::string text = std::string(one->room_code, strnlen(one->room_code, sizeof one->room_code)) +
                       " " + std::to_string(one->value) + ":";
    for (int i = 0; i < one->count && one->members != nullptr; ++i) {
      const t_ui_usermark& m = one->members[i];
      text += " " + mark_text(m) + " " + std::to_string(m.giftId) + "x" +
              std::to_string(m.giftCount) + "@" + std::to_string(m.giftLevel) + ";";
    }
    return text;
  }
  if (code == EVENT_MEDIA_STATE_IN_QUEUE) {
    const auto* queue = reinterpret_cast<const t_ui_event_inqueue*>(lParam);
    std::string text = std::to_string(queue->count) + ":";
    for (int i = 0; i < queue->count && queue->entries != nullptr; ++i) {
      text += " " + mark_text(queue->entries[i]);
    }
    return text;
  }
  // Chat texts: "sender/kind/text".
  if (code == EVENT_CHATROOMS_MESSAGE) {
    const auto* message = reinterpret_cast<const t_chat_room_msg*>(lParam);
    return std::string(message->vexoid, strnlen(message->vexoid, sizeof message->vexoid)) + "/" +
           std::to_string(message->type) + "/" +
           (message->text != nullptr ? message->text : "(null)");
  }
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
