// Floor control: who may talk in each session, and the chat channel's control traffic
// (connect, disconnect, talk queue, texts, gifts, room-manager commands), all carried
// in RTCP APP packets on the session's RTCP port.
//
// Inputs to the floor state machine run one at a time under the floor lock, which is
// taken before the session table's lock; the audio posts of an input are made under
// it, in the order of the inputs, its media events after it, so an event handler may
// feed the next input. The audio table's functions therefore only post and return.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "media/media_events.h"
#include "media/rtp_adapter.h"

enum media_control_subtype : std::uint8_t {
  MEDIA_CONTROL_REQUEST = 1,
  MEDIA_CONTROL_RELEASE = 2,
  MEDIA_CONTROL_CONNECT = 4,
  MEDIA_CONTROL_DISCONNECT = 5,
  MEDIA_CONTROL_MSGDATA = 6,
  MEDIA_CONTROL_POINT = 7,
  MEDIA_CONTROL_KICK = 8,
  MEDIA_CONTROL_EXT = 9,
  MEDIA_CONTROL_IDLE = 16,
  MEDIA_CONTROL_GRANTED = 17,
  MEDIA_CONTROL_LISTEN = 18,
  MEDIA_CONTROL_QUEUE = 19,
  MEDIA_CONTROL_ADDUSER = 20,
  MEDIA_CONTROL_DELUSER = 21,
  MEDIA_CONTROL_CONNECT_OK = 22,
  MEDIA_CONTROL_CONNECT_FAIL = 23,
  MEDIA_CONTROL_SHORTAGE = 24,
  MEDIA_CONTROL_INQUEUE_OK = 25,
  MEDIA_CONTROL_INQUEUE_FULL = 26,
  MEDIA_CONTROL_OUTQUEUE = 27,
  MEDIA_CONTROL_KICKED = 29,
  MEDIA_CONTROL_VPS_FORBIDDEN = 30,
};

// Inputs of the floor state machine; 16 to 18 are also APP subtypes.
enum media_control_action : std::uint16_t {
  MEDIA_CONTROL_INPUT_IDLE = 16,
  MEDIA_CONTROL_INPUT_GRANTED = 17,
  MEDIA_CONTROL_INPUT_LISTEN = 18,
  MEDIA_CONTROL_RTP = 32,
  MEDIA_CONTROL_LISTEN_END = 33,
};

// Commands of a received extension packet (subtype 9), at data byte 32.
enum media_control_ext : std::uint8_t {
  MEDIA_CONTROL_EXT_GIFT = 12,
  MEDIA_CONTROL_EXT_GIFT_SENT = 13,
  MEDIA_CONTROL_EXT_SHUTUP = 128,
};

struct media_control_input_t {
  std::uint16_t sessionIndex;
  std::uint16_t action;
  std::int32_t isTimeout;  // 1: from a local time-out or decision
};

// 1 when the RTP packet that caused the input is to be played; 0 otherwise and when the
// session has no entry in use.
int media_control_sm(media_control_input_t input);
// The APP receive hook: one received datagram from its APP packet on.
void media_control_recv_parse(RtpSession* session, const std::uint8_t* datagram, int length);

int media_send_request(int sip_index);
int media_send_release(int sip_index);
int media_connect_chat(int rtp_index, const char* own_id, const char* display_name);
int media_disconnect_chat(int rtp_index);
// -1 also when the text does not fit one APP packet (kMediaAppPacketMax).
int media_message_send_chatroom(int sip_index, const char* type, const char* text);
int media_message_chat_rooms_manager_insert(int sip_index);
int media_message_chat_rooms_manager_grab(int sip_index);
int media_message_chat_rooms_manager_opoint(int sip_index, const char* id, const char* name);
int media_message_chat_rooms_manager_kick(int sip_index, const char* id, const char* name);
void media_message_chat_rooms_manager_shutup(int sip_index, const char* id, const char* name);
// Sends nothing when the count or the gift id lies outside 0 to 9999.
void media_message_chat_gift_notice(int sip_index, const char* own_id, int count, int gift_id);
int media_message_chat_clean_rwl(int sip_index);
// One packet for each of the `count` members.
void media_message_chat_del_rwl(int sip_index, const user_mark* marks, int count);

// The audio state machine's release callbacks: recording or playback stopped.
void media_talk_release_cb(int isTimeout);
void media_listen_release_cb(int isTimeout);

// Copies at most 11 bytes of the id and 19 of the name, whole UTF-8 characters, each
// terminated inside its field and zero-padded; NULL copies as empty.
void media_fill_user_mark(user_mark* mark, const char* id, const char* name);

// The largest APP packet sent, header included: what a peer's receive buffer of the
// size our sessions use (512 bytes) takes whole.
inline constexpr int kMediaAppPacketMax = 512;

namespace kv::media {

// The floor state machine's module state back to its start (engine start).
void media_control_reset();

// Sends one APP packet on the session of `sip_index` `times` times, `pause` apart: each
// send in its own access to the session table, the pauses outside it. False when no
// entry holds the index or its entry has no RTP session.
bool send_app(int sip_index, std::uint8_t subtype, const char* name,
              std::span<const std::uint8_t> data, int times = 1,
              std::chrono::milliseconds pause = std::chrono::milliseconds(0));

}  // namespace kv::media
