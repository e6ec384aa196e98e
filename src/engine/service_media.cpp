// Talk and the media events: what the facade hands the media layer and the audio
// machine, and the events it raises for what they report. Most media events share one
// of a few shapes; the rows below say which.
#include "engine/service_media.h"

#include <cstring>

#include "dm/dm_gift.h"
#include "engine/service_room_gift.h"
#include "engine/service_state.h"
#include "engine/ui_alloc.h"
#include "foundation/mem.h"
#include "kestrivox/kestrivox.h"
#include "media/audio/audio_manager.h"
#include "media/audio/audio_player.h"
#include "media/audio/audio_player_wm.h"
#include "media/audio/audio_recorder.h"
#include "media/media_control.h"
#include "media/media_session_table.h"

namespace kv::engine {
namespace {

struct ChatPrefix {
  int kind;
  const char* prefix;
};
constexpr ChatPrefix kChatPrefixes[] = {
    {1, "00"}, {2, "90"}, {4, "11"}, {5, "10"}, {8, "01"}, {9, "02"},
};

template <class Fn>
media_callback_fn slot(Fn fn) {
  return reinterpret_cast<media_callback_fn>(fn);
}

intptr_t param(const void* record) { return reinterpret_cast<intptr_t>(record); }

// The media layer's texts are cut to the record's fields, each terminated inside it.
t_ui_usermark* new_mark(const char* id, const char* name) {
  auto* mark = KV_UI_NEW(t_ui_usermark, 1);
  if (mark == nullptr) return nullptr;
  user_mark cut{};
  media_fill_user_mark(&cut, id, name);
  std::memcpy(mark->vexoid, cut.vexo_id, sizeof mark->vexoid);
  std::memcpy(mark->name, cut.user_name, sizeof mark->name);
  return mark;
}

// wParam the index, lParam 0.
template <int Event>
void index_event(int session) {
  dispatch_event(Event, session, 0);
}
// The odd rows: wParam the result (or 0), lParam the index.
template <int Event>
void result_event(int session, int result) {
  dispatch_event(Event, result, session);
}
template <int Event>
void zero_event(int session) {
  dispatch_event(Event, 0, session);
}
// wParam the index, lParam the member named.
template <int Event>
void member_event(int session, const char* id, const char* name) {
  dispatch_event(Event, session, param(new_mark(id, name)));
}

void ui_event_media_state_idle_cb(int session, int is_timeout) {
  dispatch_event(EVENT_MEDIA_STATE_IDLE, session,
                 param(KV_UI_STRDUP(is_timeout == 1 ? "DENY" : "IDLE")));
}

void ui_event_media_state_listen_cb(int session) {
  char id[12]{};
  char name[20]{};
  media_get_current_speaker(session, id, name);
  dispatch_event(EVENT_MEDIA_STATE_LISTEN, session, param(new_mark(id, name)));
}

void ui_event_media_state_in_queue_cb(int session) {
  user_mark* list = nullptr;
  const int count = media_get_users_in_queue(session, &list);
  auto* queue = KV_UI_NEW(t_ui_event_inqueue, 1);
  if (queue != nullptr && count > 0 && list != nullptr) {
    queue->entries = KV_UI_NEW(t_ui_usermark, static_cast<std::size_t>(count));
    if (queue->entries != nullptr) {
      queue->count = count;
      for (int i = 0; i < count; ++i) {
        t_ui_usermark& entry = queue->entries[i];
        std::memcpy(entry.vexoid, list[i].vexo_id, sizeof entry.vexoid);
        std::memcpy(entry.name, list[i].user_name, sizeof entry.name);
        // Bytes from the network: each ends inside its field.
        entry.vexoid[sizeof entry.vexoid - 1] = '\0';
        entry.name[sizeof entry.name - 1] = '\0';
      }
    }
  }
  KV_FREE(list);
  dispatch_event(EVENT_MEDIA_STATE_IN_QUEUE, session, param(queue));
}

void ui_event_media_state_connect_cb(int session, int result) {
  dm_Gift_Rose_Clean();
  dispatch_event(EVENT_MEDIA_STATE_CONNECT, result, session);
  // The media layer decides whether the notice goes out on a failed connect.
  media_message_chat_gift_notice(session, field_text(settings_record().user_id).c_str(),
                                 dm_Gift_GetMyGiftCount(), dm_Gift_GetMyGiftId());
}

void ui_event_ChatRooms_Message_cb(int session, const char* sender_id, const char* prefix,
                                   const char* text) {
  auto* message = KV_UI_NEW(t_chat_room_msg, 1);
  if (message != nullptr) {
    user_mark cut{};
    media_fill_user_mark(&cut, sender_id, nullptr);
    std::memcpy(message->vexoid, cut.vexo_id, sizeof message->vexoid);
    message->text = KV_UI_STRDUP(text);
    message->type = chat_kind(prefix);
  }
  dispatch_event(EVENT_CHATROOMS_MESSAGE, session, param(message));
}

using Idle = void (*)(int, int);
using Index = void (*)(int);
using Result = void (*)(int, int);
using Member = void (*)(int, const char*, const char*);
using Message = void (*)(int, const char*, const char*, const char*);
using Gift = void (*)(int, int, const char*, const char*, int, int, int);

// Registration steps 7 to 22, one row each.
const MediaHandler kMediaHandlers[] = {
    {MEDIA_EVENT_IDLE, slot<Idle>(&ui_event_media_state_idle_cb)},
    {MEDIA_EVENT_GRANTED, slot<Index>(&index_event<EVENT_MEDIA_STATE_GRANTED>)},
    {MEDIA_EVENT_LISTEN, slot<Index>(&ui_event_media_state_listen_cb)},
    {MEDIA_EVENT_IN_QUEUE, slot<Index>(&ui_event_media_state_in_queue_cb)},
    {MEDIA_EVENT_CONNECT, slot<Result>(&ui_event_media_state_connect_cb)},
    {MEDIA_EVENT_DISCONNECT, slot<Index>(&zero_event<EVENT_MEDIA_STATE_DISCONNECT>)},
    {MEDIA_EVENT_CHAT_SHORTAGE, slot<Index>(&index_event<EVENT_MEDIA_CHAT_SHORTAGE>)},
    {MEDIA_EVENT_CHAT_ADDUSER, slot<Member>(&member_event<EVENT_MEDIA_CHAT_ADDUSER>)},
    {MEDIA_EVENT_CHAT_DELUSER, slot<Member>(&member_event<EVENT_MEDIA_CHAT_DELUSER>)},
    {MEDIA_EVENT_INQUEUE_REPLY, slot<Result>(&result_event<EVENT_MEDIA_INQUEUE_REPLY>)},
    {MEDIA_EVENT_OUTQUEUE_REPLY, slot<Index>(&zero_event<EVENT_MEDIA_OUTQUEUE_REPLY>)},
    {MEDIA_EVENT_MESSAGE, slot<Message>(&ui_event_ChatRooms_Message_cb)},
    {MEDIA_EVENT_KICK_USER, slot<Member>(&member_event<EVENT_CHATROOMS_KICK_USER>)},
    {MEDIA_EVENT_FORBIDDEN, slot<Index>(&index_event<EVENT_CHATROOMS_FORBIDDEN>)},
    {MEDIA_EVENT_SHUTUP, slot<Member>(&member_event<EVENT_CHATROOMS_SHUTUP>)},
    {MEDIA_EVENT_GIFT, slot<Gift>(&ui_event_ChatRooms_Gift_Media)},
};

struct AudioAction {
  int action;
  int event;
  void (*device)();
};
constexpr AudioAction kAudioActions[] = {
    {AUDIO_ACTION_PLAYER_START, EVENT_AUDIO_PLAYER_START, &audio_player_wm_start},
    {AUDIO_ACTION_PLAYER_STOP, EVENT_AUDIO_PLAYER_STOP, &audio_player_wm_stop},
    {AUDIO_ACTION_RECORDER_START, EVENT_AUDIO_RECORDER_START, &audio_recorder_wavein_start},
    {AUDIO_ACTION_RECORDER_STOP, EVENT_AUDIO_RECORDER_STOP, &audio_recorder_wavein_stop},
};

}  // namespace

std::span<const MediaHandler> media_handlers() { return kMediaHandlers; }

std::string_view chat_prefix(int kind) {
  for (const ChatPrefix& row : kChatPrefixes) {
    if (row.kind == kind) return row.prefix;
  }
  return {};
}

int chat_kind(const char* prefix) {
  if (prefix == nullptr || *prefix == '\0') return 0;
  for (const ChatPrefix& row : kChatPrefixes) {
    if (std::strcmp(row.prefix, prefix) == 0) return row.kind;
  }
  return 1;
}

// The event first, so the user interface hears of an action before the device moves.
void ui_event_audio_action(int action, int argument) {
  for (const AudioAction& row : kAudioActions) {
    if (row.action != action) continue;
    dispatch_event(row.event, argument, 0);
    row.device();
    return;
  }
}

void ui_event_audio_exception_cb() {
  if (g_logged_in.load() == 1) dispatch_event(EVENT_AUDIO_EXCEPTION, 0, 0);
}

}  // namespace kv::engine

using namespace kv::engine;

extern "C" {

int service_media_talk_request(int index) { return media_send_request(index); }

int service_media_talk_release(int index) { return media_send_release(index); }

void service_audio_action_complete() { audio_manager_set_complete(); }

int service_audio_player_data(unsigned char* pcm, int* length) {
  if (length == nullptr) return 0;
  audio_player_data(pcm, length);
  return *length;
}

int service_audio_recorder_data(const short* pcm, int length) {
  return audio_recorder_data(pcm, length);
}

int service_message_send_chatroom(int index, int kind, const char* text) {
  const std::string_view prefix = chat_prefix(kind);
  if (prefix.empty()) return -1;
  return media_message_send_chatroom(index, std::string(prefix).c_str(), text);
}

int service_chat_rooms_manager_insert(int index) {
  return media_message_chat_rooms_manager_insert(index);
}

int service_chat_rooms_manager_grab(int index) {
  return media_message_chat_rooms_manager_grab(index);
}

int service_chat_rooms_manager_kick(int index, const char* id, const char* name) {
  return media_message_chat_rooms_manager_kick(index, id, name);
}

// The media layer answers nothing here; 0 as for the other member commands.
int service_chat_rooms_manager_shutup(int index, const char* id, const char* name) {
  media_message_chat_rooms_manager_shutup(index, id, name);
  return 0;
}

int service_chat_rooms_manager_point(int index, const char* id, const char* name) {
  return media_message_chat_rooms_manager_opoint(index, id, name);
}

int service_chat_clean_rwl(int index) { return media_message_chat_clean_rwl(index); }

void service_chat_del_rwl(int index, const char** ids, int count) {
  if (count <= 0 || ids == nullptr) return;
  auto* marks =
      static_cast<user_mark*>(KV_CALLOC(static_cast<std::size_t>(count), sizeof(user_mark)));
  if (marks == nullptr) return;
  for (int i = 0; i < count; ++i) media_fill_user_mark(&marks[i], ids[i], nullptr);
  media_message_chat_del_rwl(index, marks, count);
  KV_FREE(marks);
}

}  // extern "C"
