// The media layer's records shared with its callers and the table of media event
// callbacks through which the whole layer reports upward.
#pragma once

#include <cstdint>

// One RTP session to open, as the facade (chat channels) or the SIP signalling
// (one-to-one calls) describes it; callees copy it.
struct media_param_t {
  std::int32_t sipSessionIndex;
  char channelid[12];
  char local_ip[24];
  char remote_ip[24];
  std::int32_t local_port;  // RTCP on the next port
  std::int32_t remote_port;
  std::int32_t payload_type;
  std::int32_t ptime;
  std::int32_t reserved1;
  std::int32_t reserved2;
  std::int32_t entry_of_rtp_proc;  // 1 chat channel, 0 one-to-one call
};

// A user reference as carried in floor-control packets and talk queues.
struct user_mark {
  char vexo_id[12];
  char user_name[20];
};

enum media_event_type {
  MEDIA_EVENT_IDLE = 0,
  MEDIA_EVENT_GRANTED = 1,
  MEDIA_EVENT_LISTEN = 3,
  MEDIA_EVENT_CONNECT = 5,
  MEDIA_EVENT_DISCONNECT = 6,
  MEDIA_EVENT_CHAT_SHORTAGE = 7,
  MEDIA_EVENT_CHAT_ADDUSER = 8,
  MEDIA_EVENT_CHAT_DELUSER = 9,
  MEDIA_EVENT_IN_QUEUE = 10,
  MEDIA_EVENT_INQUEUE_REPLY = 11,
  MEDIA_EVENT_OUTQUEUE_REPLY = 12,
  MEDIA_EVENT_MESSAGE = 13,
  MEDIA_EVENT_KICK_USER = 14,
  MEDIA_EVENT_FORBIDDEN = 15,
  MEDIA_EVENT_SHUTUP = 16,
  MEDIA_EVENT_GIFT = 17,
  MEDIA_EVENT_TYPE_COUNT = 18
};

// One typed slot per event; every callback gets the session index first. Texts are valid
// for the call only.
struct media_event_callbacks {
  void (*idle)(int session, int is_timeout);
  void (*granted)(int session);
  void (*listen)(int session);
  void (*connect)(int session, int result);
  void (*disconnect)(int session);
  void (*chat_shortage)(int session);
  void (*chat_adduser)(int session, const char* user_id, const char* user_name);
  void (*chat_deluser)(int session, const char* user_id, const char* user_name);
  void (*in_queue)(int session);
  void (*inqueue_reply)(int session, int result);
  void (*outqueue_reply)(int session);
  void (*message)(int session, const char* sender_id, const char* type, const char* text);
  void (*kick_user)(int session, const char* user_id, const char* user_name);
  void (*forbidden)(int session);
  void (*shutup)(int session, const char* user_id, const char* user_name);
  void (*gift)(int session, int kind, const char* text1, const char* text2, int gift_id, int count,
               int level);
};

// A slot's function, stored untyped and called back through its slot's own type.
using media_callback_fn = void (*)();

// Stores `fn` in the slot of `type`; types 2, 4 and above 17 are ignored.
void media_register_callback(int type, media_callback_fn fn);
// Registers every slot of `table` (NULL clears them all).
void media_register_callbacks(const media_event_callbacks* table);

namespace kv::media {

media_callback_fn event_slot(int type);

// Calls the slot of `type` through its own type `Fn`; a slot that holds nothing is silent.
template <class Fn, class... Args>
void raise_event(int type, Args... args) {
  if (const media_callback_fn fn = event_slot(type)) reinterpret_cast<Fn>(fn)(args...);
}

}  // namespace kv::media
