// The RTP session table: five entries, one per active PoC session, and the engine-wide
// state that changes together with them (running flag, talk slot, own id and name, the
// tables registered from above). One lock guards all of it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "media/media_events.h"
#include "media/rtp_adapter.h"

inline constexpr int kMediaSessionCount = 5;

namespace kv::media {

// The floor state of an entry (`controlState`).
enum class FloorState : std::int32_t {
  idle = 0,
  talking = 1,
  listen_pending = 2,  // another user holds the floor, no speech yet
  listening = 3,
  listen_ending = 4,  // the floor was freed while the player still drains
};

// The chat channel state of an entry (`chat_state`).
enum class ChatState : std::int32_t { none = 0, connected = 1, connecting = 2, disconnected = 3 };

// What an entry serves (`entry`, from `entry_of_rtp_proc`). Other values pass through
// as given: such an entry is neither a chat channel nor a call.
enum class SessionKind : std::int32_t { call = 0, chat = 1 };

}  // namespace kv::media

struct rtp_session_db_t {
  std::int32_t sip_index;
  std::unique_ptr<kv::media::RtpChannel> channel;  // the library session; none when released
  media_param_t rtpconfig;
  bool in_use;
  std::int32_t frames_per_packet;
  std::int32_t packet_len;
  kv::media::FloorState controlState;
  kv::media::ChatState chat_state;
  kv::media::SessionKind entry;
  user_mark speaker;
  std::uint16_t queue_count;
  user_mark* queue_list;  // queue_count entries, owned by the entry
  // The last command sequence word the room's server sent this entry; 0 when it opens,
  // so a new room's first command is never taken for the previous room's last.
  std::uint32_t last_sequence;

  RtpSession* session() const { return channel ? channel->session() : nullptr; }
};

// What the media thread asks of floor control; a missing function plays every packet
// and connects nothing. `media_init` registers floor control's own.
struct media_floor_ops {
  int (*rtp_arrived)(int sip_index);  // 1: the packet is to be played
  int (*connect_chat)(int rtp_index, const char* own_id, const char* display_name);
  int (*disconnect_chat)(int rtp_index);
};
// What the media layer and floor control ask of the audio state machine, registered
// by `media_link_audio` or a test's own table. The last two register the audio
// machine's release callbacks into the media layer; `media_init` calls them, so the
// table is set before it. The machine's repeated talk request reaches
// `media_send_request` through the audio side's own table (`audio_set_media_ops`).
struct media_audio_ops {
  void (*start)();
  void (*stop)();
  void (*player_stop)();
  void (*recorder_stop)();
  void (*player_start)();
  void (*recorder_start)();
  void (*player_timeout_reset)();
  void (*recorder_timeout_reset)();
  void (*set_talk_release_cb)(void (*fn)(int is_timeout));
  void (*set_listen_release_cb)(void (*fn)(int is_timeout));
};

void media_set_chat_enable(int enable);
void media_set_display_name(const char* name);
int media_get_current_speaker(int sip_index, char* id, char* name);
std::uint16_t media_get_users_in_queue(int sip_index, user_mark** list);
void media_set_active_session(int index);
int media_get_active_session();
int media_talk_slot();
void media_set_floor_ops(const media_floor_ops* ops);
void media_set_audio_ops(const media_audio_ops* ops);

namespace kv::media {

// Lock order: the media thread's life lock, floor control's floor lock, the table lock,
// the AMR input and output lock, a channel's lock. Nothing is taken under the media
// timer's lock. The media thread never takes the life lock.
struct SessionTable {
  std::mutex lock;
  // Signalled when the running or alive flag changes.
  std::condition_variable wake;
  rtp_session_db_t rtpSessionDb[kMediaSessionCount]{};
  bool running = false;  // the media thread is to run
  bool alive = false;    // the media thread has not yet ended
  bool exiting = false;  // `media_exit` is ending the thread: no start resumes it
  bool chat_enable = false;
  int talk_slot = -1;  // the rtpIndex whose session sends captured speech
  int active_session = -1;
  std::string gMediaVexoid;
  char display_name[20]{};
  media_floor_ops floor{};
  media_audio_ops audio{};

  // The entry in use with `sip_index`, else the first entry with it.
  rtp_session_db_t* find_locked(int sip_index);
  bool any_in_use_locked() const;
  int index_of(const rtp_session_db_t& e) const { return static_cast<int>(&e - rtpSessionDb); }
};

SessionTable& session_table();

// Clears an entry but its index, which entries keep after release.
void clear_entry_locked(rtp_session_db_t& e);
// Fills a free entry from `param` and opens its session; false (entry cleared) when the
// session cannot be opened.
bool open_entry_locked(rtp_session_db_t& e, int sip_index, const media_param_t& param,
                       int send_mode);

media_floor_ops floor_ops();
// Calls one function of the audio table, outside the table lock.
void call_audio(void (*media_audio_ops::*slot)());

// The rtpIndex of the entry in use holding `sip_index`, else of the first entry holding
// it; -1 when none.
int find_entry(int sip_index);
// Runs `fn` on the entry at `rtp_index` under the table's lock; false when out of range.
// `fn` must not call upward or back into the media layer.
bool with_entry(int rtp_index, const std::function<void(rtp_session_db_t&)>& fn);
// Finds the entry of `sip_index` and runs `fn` on it in the same access; false when no
// entry holds the index. A send from another thread than the media thread goes inside
// such an access, because only it keeps the media thread from destroying the session.
bool with_session(int sip_index, const std::function<void(rtp_session_db_t&)>& fn);
// One RTP-port and then one RTCP-port keep-alive for the entry at `rtp_index`.
void send_keepalive_round(int rtp_index, bool rtcp_first);
std::string own_id();
std::string own_display_name();

}  // namespace kv::media
