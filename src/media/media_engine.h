// The RTP session table (five entries, one per active PoC session), the media thread
// that polls them every 50 ms, the AMR send and receive paths, NAT keep-alives and the
// one media timer that floor control uses.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "media/media_events.h"
#include "media/rtp_adapter.h"

inline constexpr int kMediaSessionCount = 5;

struct rtp_session_db_t {
  std::int32_t sip_index;
  std::unique_ptr<kv::media::RtpChannel> channel;  // the library session; none when released
  media_param_t rtpconfig;
  std::int32_t in_use;
  std::int32_t frames_per_packet;
  std::int32_t packet_len;
  std::int32_t controlState;  // floor state 0 to 4
  std::int32_t chat_state;    // 0 none, 1 connected, 2 connecting, 3 disconnected
  std::int32_t entry;         // 1 chat channel, 0 one-to-one call
  user_mark speaker;
  std::uint16_t queue_count;
  user_mark* queue_list;  // queue_count entries, owned by the entry

  RtpSession* session() const { return channel ? channel->session() : nullptr; }
};

using media_timer_fn = void (*)(int count, int data_int, void* data_ptr);

// What the media thread asks of floor control; a missing function plays every packet
// and connects nothing.
struct media_floor_ops {
  int (*rtp_arrived)(int sip_index);  // 1: the packet is to be played
  void (*connect_chat)(int rtp_index);
  void (*disconnect_chat)(int rtp_index);
};
// What the media layer asks of the audio state machine.
struct media_audio_ops {
  void (*start)();
  void (*stop)();
  void (*player_stop)();
  void (*recorder_stop)();
};

void media_init(const char* own_id);
void media_exit();
void media_set_chat_enable(int enable);
int rtp_media_start(int sip_index, const media_param_t* param);
int rtp_media_stop(int sip_index);
void media_set_display_name(const char* name);
int media_get_current_speaker(int sip_index, char* id, char* name);
std::uint16_t media_get_users_in_queue(int sip_index, user_mark** list);
void media_set_active_session(int index);
int media_get_active_session();

int rtp_amr_send(const std::uint8_t* frame, int length, int flush);
// The next packet sent carries this marker; 1 also starts a new packet (a new burst).
void rtp_amr_set_marker(int flag);
int RecvQueue_Get(std::uint8_t** buffer);
int RecvQueue_IsEmpty();
void RecvQueue_Empty();
void RecvQueue_Clear();
int RecvQueue_GetPopCount();
void media_AMR_modeset_check(const std::uint8_t* frame);
void media_AMR_modeset_set(int mode);
int media_AMR_send_mode();
int media_AMR_recv_mode();
int media_talk_slot();

void media_timer_set(int type, media_timer_fn callback, int timeout_ms, int data_int,
                     void* data_ptr);
void media_timer_clear();
void media_timer_kill(int type);
void media_keepalive_reset();

void media_set_floor_ops(const media_floor_ops* ops);
void media_set_audio_ops(const media_audio_ops* ops);

namespace kv::media {

// The rtpIndex of the entry in use holding `sip_index`, else of the first entry holding
// it; -1 when none.
int find_entry(int sip_index);
// Runs `fn` on the entry at `rtp_index` under the table's lock; false when out of range.
// `fn` must not call upward or back into the media layer.
bool with_entry(int rtp_index, const std::function<void(rtp_session_db_t&)>& fn);
// One RTP-port and then one RTCP-port keep-alive for the entry at `rtp_index`.
void send_keepalive_round(int rtp_index, bool rtcp_first);
std::string own_id();
std::string own_display_name();

}  // namespace kv::media
