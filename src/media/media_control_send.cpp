// Everything floor control sends: talk requests and releases with their repetitions and
// timers, channel connect and disconnect, chat texts and the room-manager commands.
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

#include "foundation/clock.h"
#include "media/media_control.h"
#include "media/media_control_wire.h"
#include "media/media_session_table.h"
#include "media/media_timer.h"

namespace {

using namespace std::chrono_literals;
using kv::media::ChatState;
using kv::media::FloorState;
using kv::media::SessionKind;

constexpr char kName[] = "vExO";
constexpr int kRequestTimer = 1;
constexpr int kReleaseTimer = 2;
constexpr int kRepeatTimeoutMs = 200;
// Room-manager extension commands sent at data byte 32.
constexpr std::uint8_t kExtShutupSend = 9;
constexpr std::uint8_t kExtCleanRwl = 10;
constexpr std::uint8_t kExtDeleteRwl = 11;
constexpr std::uint8_t kExtGiftNotice = 12;

using MarkBytes = std::array<std::uint8_t, kv::media::kUserMark.size>;
using ExtBytes = std::array<std::uint8_t, kv::media::kControlExt.size>;

MarkBytes mark_bytes(const user_mark& m) {
  constexpr auto& u = kv::media::kUserMark;
  MarkBytes out{};
  kv::wire::Writer w(out);
  w.text(u.field("vexo_id"), std::string_view(m.vexo_id, strnlen(m.vexo_id, sizeof m.vexo_id)));
  w.text(u.field("user_name"),
         std::string_view(m.user_name, strnlen(m.user_name, sizeof m.user_name)));
  return out;
}

MarkBytes mark_of(const char* id, const char* name) {
  user_mark m{};
  media_fill_user_mark(&m, id, name);
  return mark_bytes(m);
}

ExtBytes ext_block(const MarkBytes& mark, std::uint8_t command) {
  constexpr auto& x = kv::media::kControlExt;
  ExtBytes out{};
  kv::wire::Writer w(out);
  w.bytes(x.field("mark"), mark);
  w.uint(x.field("command"), command);
  w.uint(x.field("after_command"), 0);
  return out;
}

// One send on the entry at `rtp_index`, inside one table access; false without a session.
bool send_at(int rtp_index, std::uint8_t subtype, const char* name,
             std::span<const std::uint8_t> data) {
  bool sent = false;
  kv::media::with_entry(rtp_index, [&](rtp_session_db_t& e) {
    if (!e.channel) return;
    rtp_send_app(e.session(), subtype, name, data.data(), static_cast<int>(data.size()));
    sent = true;
  });
  return sent;
}

struct Floor {
  bool found = false;
  bool open = false;  // the entry has an RTP session
  int rtp_index = -1;
  bool chat = false;
  FloorState state = FloorState::idle;
};

Floor floor_of(int sip_index) {
  Floor f;
  f.found = kv::media::with_session(sip_index, [&](rtp_session_db_t& e) {
    f.open = static_cast<bool>(e.channel);
    f.rtp_index = kv::media::session_table().index_of(e);
    f.chat = e.entry == SessionKind::chat;
    f.state = e.controlState;
  });
  return f;
}

void feed(int sip_index, std::uint16_t action, int is_timeout) {
  media_control_sm({static_cast<std::uint16_t>(sip_index), action, is_timeout});
}

// Requests go out at about 0, 200 and 400 ms until the server answers.
void request_timer(int count, int rtp_index, void* /*dataPtr*/) {
  if (count <= 2) {
    send_at(rtp_index, MEDIA_CONTROL_REQUEST, kName, {});
  } else {
    media_timer_kill(kRequestTimer);
  }
}

// With no answer to three Releases, the talk queue is taken as left.
void release_timer(int count, int rtp_index, void* /*dataPtr*/) {
  if (count <= 2) {
    send_at(rtp_index, MEDIA_CONTROL_RELEASE, kName, {});
    return;
  }
  media_timer_kill(kReleaseTimer);
  int sip_index = 0;
  kv::media::with_entry(rtp_index, [&](rtp_session_db_t& e) { sip_index = e.sip_index; });
  kv::media::raise_event<decltype(media_event_callbacks::outqueue_reply)>(
      MEDIA_EVENT_OUTQUEUE_REPLY, sip_index);
}

int sent_or_not(bool sent) { return sent ? 0 : -1; }

}  // namespace

namespace kv::media {

bool send_app(int sip_index, std::uint8_t subtype, const char* name,
              std::span<const std::uint8_t> data, int times, std::chrono::milliseconds pause) {
  bool first = false;
  for (int i = 0; i < times; ++i) {
    if (i > 0) kv::clock::sleep_for(pause);
    bool sent = false;
    with_session(sip_index, [&](rtp_session_db_t& e) {
      if (!e.channel) return;
      rtp_send_app(e.session(), subtype, name, data.data(), static_cast<int>(data.size()));
      sent = true;
    });
    if (!sent) break;
    if (i == 0) first = true;
  }
  return first;
}

}  // namespace kv::media

int media_send_request(int sip_index) {
  const Floor f = floor_of(sip_index);
  if (!f.found || !f.open) return -1;
  if (f.chat) {
    kv::media::send_app(sip_index, MEDIA_CONTROL_REQUEST, kName, {});
    media_timer_set(kRequestTimer, request_timer, kRepeatTimeoutMs, f.rtp_index, nullptr);
    return 0;
  }
  if (f.state == FloorState::listen_pending) return -1;
  kv::media::send_app(sip_index, MEDIA_CONTROL_REQUEST, kName, {}, 3, 5ms);
  // A call has no floor server: the grant is provisional until the peer's own grant.
  feed(sip_index, MEDIA_CONTROL_INPUT_GRANTED, 1);
  return 0;
}

int media_send_release(int sip_index) {
  const Floor f = floor_of(sip_index);
  if (!f.found || !f.open) return -1;
  if (f.chat && f.state != FloorState::talking) {
    // Waiting in the talk queue: the server answers with OUTQUEUE.
    kv::media::send_app(sip_index, MEDIA_CONTROL_RELEASE, kName, {});
    media_timer_set(kReleaseTimer, release_timer, kRepeatTimeoutMs, f.rtp_index, nullptr);
    return 0;
  }
  feed(sip_index, MEDIA_CONTROL_INPUT_IDLE, 0);
  kv::media::send_app(sip_index, MEDIA_CONTROL_RELEASE, kName, {}, 3, 5ms);
  return 0;
}

int media_connect_chat(int rtp_index, const char* own_id, const char* display_name) {
  const MarkBytes mark = mark_of(own_id, display_name);
  for (int round = 0; round < 3; ++round) {
    if (round > 0) kv::clock::sleep_for(10ms);
    if (!send_at(rtp_index, MEDIA_CONTROL_CONNECT, kName, mark)) return -1;
    kv::media::send_keepalive_round(rtp_index, true);
  }
  kv::media::with_entry(rtp_index, [](rtp_session_db_t& e) {
    e.chat_state = ChatState::connecting;
    e.entry = SessionKind::chat;
  });
  return 0;
}

int media_disconnect_chat(int rtp_index) {
  for (int round = 0; round < 3; ++round) {
    if (round > 0) kv::clock::sleep_for(5ms);
    if (!send_at(rtp_index, MEDIA_CONTROL_DISCONNECT, kName, {})) return -1;
  }
  int sip_index = 0;
  bool in_use = false;
  kv::media::with_entry(rtp_index, [&](rtp_session_db_t& e) {
    e.chat_state = ChatState::disconnected;
    e.entry = SessionKind::chat;
    sip_index = e.sip_index;
    in_use = e.in_use;
  });
  // The input reaches only an entry in use; a session restarted under the same index in
  // another entry is not this one's.
  if (in_use) feed(sip_index, MEDIA_CONTROL_INPUT_IDLE, 0);
  kv::media::raise_event<decltype(media_event_callbacks::disconnect)>(MEDIA_EVENT_DISCONNECT,
                                                                      sip_index);
  return 0;
}

int media_message_send_chatroom(int sip_index, const char* type, const char* text) {
  const std::string_view body = text != nullptr ? std::string_view(text) : std::string_view();
  const std::size_t budget =
      static_cast<std::size_t>(kMediaAppPacketMax) - 12 - kv::media::kChatText.size - 1;
  if (body.size() > budget) return -1;
  std::vector<std::uint8_t> data(kv::media::kChatText.size + body.size() + 1, 0);
  kv::wire::Writer w(data);
  w.text(kv::media::kChatText.field("type"),
         type != nullptr ? std::string_view(type, strnlen(type, 2)) : std::string_view());
  w.tail(kv::media::kChatText.size,
         {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
  return sent_or_not(kv::media::send_app(sip_index, MEDIA_CONTROL_MSGDATA, kName, data));
}

int media_message_chat_rooms_manager_insert(int sip_index) {
  return sent_or_not(kv::media::send_app(sip_index, MEDIA_CONTROL_REQUEST, "101", {}));
}

int media_message_chat_rooms_manager_grab(int sip_index) {
  return sent_or_not(kv::media::send_app(sip_index, MEDIA_CONTROL_REQUEST, "102", {}));
}

int media_message_chat_rooms_manager_opoint(int sip_index, const char* id, const char* name) {
  kv::media::send_app(sip_index, MEDIA_CONTROL_POINT, kName, mark_of(id, name));
  return 0;
}

int media_message_chat_rooms_manager_kick(int sip_index, const char* id, const char* name) {
  kv::media::send_app(sip_index, MEDIA_CONTROL_KICK, "103", mark_of(id, name));
  return 0;
}

void media_message_chat_rooms_manager_shutup(int sip_index, const char* id, const char* name) {
  kv::media::send_app(sip_index, MEDIA_CONTROL_EXT, "104",
                      ext_block(mark_of(id, name), kExtShutupSend));
}

void media_message_chat_gift_notice(int sip_index, const char* own_id, int count, int gift_id) {
  if (count < 0 || count > 9999 || gift_id < 0 || gift_id > 9999) return;
  char digits[9];
  std::snprintf(digits, sizeof digits, "%04d%04d", count, gift_id);
  kv::media::send_app(sip_index, MEDIA_CONTROL_EXT, "105",
                      ext_block(mark_of(own_id, digits), kExtGiftNotice));
}

int media_message_chat_clean_rwl(int sip_index) {
  kv::media::send_app(sip_index, MEDIA_CONTROL_EXT, "106", ext_block(MarkBytes{}, kExtCleanRwl));
  return 0;
}

void media_message_chat_del_rwl(int sip_index, const user_mark* marks, int count) {
  if (marks == nullptr) return;
  for (int i = 0; i < count; ++i) {
    kv::media::send_app(sip_index, MEDIA_CONTROL_EXT, "106",
                        ext_block(mark_bytes(marks[i]), kExtDeleteRwl));
  }
}
