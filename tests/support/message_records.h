// The message events as a user interface sees them: each record told field by field
// (NULL told apart from an empty text) while the event is raised, for tests to compare
// with what they expect.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "kestrivox/ui_events.h"
#include "kestrivox/ui_records.h"
#include "support/engine_event_sink.h"

namespace kv::test {

inline std::string shown(const char* text) {
  return text == nullptr ? "NULL" : "\"" + std::string(text) + "\"";
}

struct MessageFields {
  const char* vexoid;
  int type;
  const char* display_name;
  const char* photoid;
  const char* content;
  int result;
  const char* text;
  const char* session_code;
  const char* date;
  const char* time;
};

inline std::string describe(const MessageFields& f) {
  return "vexoid=" + shown(f.vexoid) + " type=" + std::to_string(f.type) +
         " display_name=" + shown(f.display_name) + " photoid=" + shown(f.photoid) +
         " content=" + shown(f.content) + " result=" + std::to_string(f.result) +
         " text=" + shown(f.text) + " session_code=" + shown(f.session_code) +
         " date=" + shown(f.date) + " time=" + shown(f.time);
}

inline std::string describe(const t_ui_event_param_message& m) {
  return describe(MessageFields{m.vexoid, m.type, m.display_name, m.photoid, m.content, m.result,
                                m.text, m.session_code, m.date, m.time});
}

inline std::string describe(const t_ui_chat_info_one& one) {
  std::string text = "room=" + std::string(one.room_code) + " count=" + std::to_string(one.count) +
                     " value=" + std::to_string(one.value);
  for (int i = 0; i < one.count; ++i) {
    const t_ui_usermark& m = one.members[i];
    text += " [" + std::string(m.vexoid) + "/" + m.name + " " + std::to_string(m.giftId) + " " +
            std::to_string(m.giftCount) + " " + std::to_string(m.giftLevel) + "]";
  }
  return text;
}

// The events whose records this file tells.
inline const std::set<int>& message_events() {
  static const std::set<int> codes = {
      EVENT_MESSAGE_IPA_RECEIVED, EVENT_MESSAGE_RECEIVED, EVENT_MESSAGE_SENT,
      EVENT_RELATION_INVITE,      EVENT_RELATION_ANSWER,  EVENT_SYSTEM_NOTICE_CHATROOM_BLACK,
      EVENT_CHATROOMS_GIFT,       EVENT_NEWS_UPDATE,      EVENT_MESSAGE_GET};
  return codes;
}

// "none" for lParam 0.
inline std::string describe_message_event(int code, std::intptr_t lParam) {
  if (lParam == 0) return "none";
  switch (code) {
    case EVENT_NEWS_UPDATE:
      return shown(reinterpret_cast<const char*>(lParam));
    case EVENT_CHATROOMS_GIFT:
      return describe(*reinterpret_cast<const t_ui_chat_info_one*>(lParam));
    case EVENT_MESSAGE_GET: {
      const auto* list = reinterpret_cast<const t_ui_event_param_notice*>(lParam);
      std::string text = "count=" + std::to_string(list->count);
      for (int i = 0; i < list->count; ++i) text += "\n" + describe(list->items[i]);
      return text;
    }
    default:
      return describe(*reinterpret_cast<const t_ui_event_param_message*>(lParam));
  }
}

struct SeenMessage {
  int code;
  int wParam;
  std::string record;
  bool operator==(const SeenMessage&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const SeenMessage& s) {
  return out << "0x" << std::hex << s.code << std::dec << "/" << s.wParam << " " << s.record;
}

// The message events a sink receives, in order, with their records told.
class MessageLog {
 public:
  explicit MessageLog(EventSink& sink) : sink_(sink) {
    sink_.on_event([this](int code, int wParam, std::intptr_t lParam) {
      if (message_events().count(code) == 0) return;
      std::lock_guard hold(lock_);
      seen_.push_back({code, wParam, describe_message_event(code, lParam)});
      arrived_.notify_all();
    });
  }
  ~MessageLog() { sink_.on_event({}); }
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  // What arrived since the last take.
  std::vector<SeenMessage> take() {
    std::lock_guard hold(lock_);
    std::vector<SeenMessage> all;
    all.swap(seen_);
    return all;
  }
  // Waits (at most `limit`) until n events wait to be taken.
  bool wait(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::unique_lock hold(lock_);
    return arrived_.wait_for(hold, limit, [&] { return seen_.size() >= n; });
  }

 private:
  EventSink& sink_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<SeenMessage> seen_;
};

}  // namespace kv::test
