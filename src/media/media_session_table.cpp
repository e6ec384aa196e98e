#include "media/media_session_table.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "foundation/mem.h"
#include "foundation/utf8_cut.h"
#include "media/media_amr_payload.h"
#include "media/media_keepalive.h"

namespace kv::media {

SessionTable& session_table() {
  static SessionTable table;
  return table;
}

// A session restarted before its old entry was released sits in a second entry; the
// released one keeps the index, so it must not hide the live one.
rtp_session_db_t* SessionTable::find_locked(int sip_index) {
  rtp_session_db_t* first = nullptr;
  for (auto& e : rtpSessionDb) {
    if (e.sip_index != sip_index) continue;
    if (e.in_use) return &e;
    if (first == nullptr) first = &e;
  }
  return first;
}

bool SessionTable::any_in_use_locked() const {
  return std::any_of(std::begin(rtpSessionDb), std::end(rtpSessionDb),
                     [](const auto& e) { return e.in_use; });
}

void clear_entry_locked(rtp_session_db_t& e) {
  const std::int32_t index = e.sip_index;
  KV_FREE(e.queue_list);
  e.queue_list = nullptr;
  e.queue_count = 0;
  e.channel.reset();
  e.rtpconfig = {};
  e.in_use = false;
  e.frames_per_packet = 0;
  e.packet_len = 0;
  e.controlState = FloorState::idle;
  e.chat_state = ChatState::none;
  e.entry = SessionKind::call;
  e.speaker = {};
  e.last_sequence = 0;
  e.sip_index = index;
}

bool open_entry_locked(rtp_session_db_t& e, int sip_index, const media_param_t& param,
                       int send_mode) {
  clear_entry_locked(e);
  if (param.local_ip[0] != 0) kv::utf8_copy(e.rtpconfig.local_ip, param.local_ip);
  if (param.remote_ip[0] != 0) kv::utf8_copy(e.rtpconfig.remote_ip, param.remote_ip);
  e.rtpconfig.local_port = param.local_port;
  e.rtpconfig.remote_port = param.remote_port;
  e.rtpconfig.payload_type = param.payload_type;
  e.rtpconfig.ptime = param.ptime;
  e.rtpconfig.reserved1 = param.reserved1;
  e.rtpconfig.reserved2 = param.reserved2;
  e.entry = static_cast<SessionKind>(param.entry_of_rtp_proc);
  RtpEndpoints ends;
  ends.local_ip = e.rtpconfig.local_ip;
  ends.local_port = e.rtpconfig.local_port;
  ends.remote_ip = e.rtpconfig.remote_ip;
  ends.remote_port = e.rtpconfig.remote_port;
  ends.payload_type = e.rtpconfig.payload_type;
  ends.sip_index = sip_index;
  ends.ssrc = ssrc_of_id(session_table().gMediaVexoid);
  e.channel = RtpChannel::open(ends);
  if (!e.channel) {
    clear_entry_locked(e);
    return false;
  }
  e.frames_per_packet = kFramesPerPacket;
  e.packet_len = amr_packet_len(send_mode);
  e.controlState = FloorState::idle;
  e.sip_index = sip_index;
  e.in_use = true;
  e.chat_state = ChatState::none;
  return true;
}

media_floor_ops floor_ops() {
  SessionTable& t = session_table();
  const std::lock_guard lock(t.lock);
  return t.floor;
}

void call_audio(void (*media_audio_ops::*slot)()) {
  SessionTable& t = session_table();
  media_audio_ops ops;
  {
    const std::lock_guard lock(t.lock);
    ops = t.audio;
  }
  if (ops.*slot != nullptr) (ops.*slot)();
}

int find_entry(int sip_index) {
  SessionTable& t = session_table();
  const std::lock_guard lock(t.lock);
  const rtp_session_db_t* e = t.find_locked(sip_index);
  return e != nullptr ? t.index_of(*e) : -1;
}

bool with_entry(int rtp_index, const std::function<void(rtp_session_db_t&)>& fn) {
  if (rtp_index < 0 || rtp_index >= kMediaSessionCount) return false;
  SessionTable& t = session_table();
  const std::lock_guard lock(t.lock);
  fn(t.rtpSessionDb[rtp_index]);
  return true;
}

bool with_session(int sip_index, const std::function<void(rtp_session_db_t&)>& fn) {
  SessionTable& t = session_table();
  const std::lock_guard lock(t.lock);
  rtp_session_db_t* e = t.find_locked(sip_index);
  if (e == nullptr) return false;
  fn(*e);
  return true;
}

void send_keepalive_round(int rtp_index, bool rtcp_first) {
  if (rtp_index < 0 || rtp_index >= kMediaSessionCount) return;
  SessionTable& t = session_table();
  const std::lock_guard lock(t.lock);
  const rtp_session_db_t& e = t.rtpSessionDb[rtp_index];
  if (!e.channel) return;
  const auto rtp = keepalive_rtp(t.gMediaVexoid);
  const auto rtcp = keepalive_rtcp(t.gMediaVexoid);
  if (rtcp_first) e.channel->send_raw_rtcp(rtcp);
  e.channel->send_raw_rtp(rtp);
  if (!rtcp_first) e.channel->send_raw_rtcp(rtcp);
}

std::string own_id() {
  SessionTable& t = session_table();
  const std::lock_guard lock(t.lock);
  return t.gMediaVexoid;
}

std::string own_display_name() {
  SessionTable& t = session_table();
  const std::lock_guard lock(t.lock);
  return t.display_name;
}

}  // namespace kv::media

using kv::media::session_table;
using kv::media::SessionTable;

void media_set_chat_enable(int enable) {
  SessionTable& t = session_table();
  const std::lock_guard lock(t.lock);
  t.chat_enable = enable != 0;
}

void media_set_display_name(const char* name) {
  if (name == nullptr) return;
  SessionTable& t = session_table();
  const std::lock_guard lock(t.lock);
  std::memset(t.display_name, 0, sizeof t.display_name);
  std::strncpy(t.display_name, name, 19);
  media_util_filter_name(t.display_name, 19);
}

int media_get_current_speaker(int sip_index, char* id, char* name) {
  if (id == nullptr || name == nullptr) return 0;
  SessionTable& t = session_table();
  const std::lock_guard lock(t.lock);
  const rtp_session_db_t* e = t.find_locked(sip_index);
  if (e == nullptr) return 0;
  kv::utf8_copy(id, 12, std::string_view(e->speaker.vexo_id, strnlen(e->speaker.vexo_id, 12)));
  kv::utf8_copy(name, 19,
                std::string_view(e->speaker.user_name, strnlen(e->speaker.user_name, 20)));
  return 1;
}

std::uint16_t media_get_users_in_queue(int sip_index, user_mark** list) {
  if (list == nullptr) return 0;
  *list = nullptr;
  SessionTable& t = session_table();
  const std::lock_guard lock(t.lock);
  const rtp_session_db_t* e = t.find_locked(sip_index);
  if (e == nullptr || e->queue_count == 0 || e->queue_list == nullptr) return 0;
  auto* copy = static_cast<user_mark*>(KV_CALLOC(e->queue_count, sizeof(user_mark)));
  if (copy == nullptr) return 0;
  std::memcpy(copy, e->queue_list, e->queue_count * sizeof(user_mark));
  for (std::uint16_t i = 0; i < e->queue_count; ++i) copy[i].user_name[19] = 0;
  *list = copy;
  return e->queue_count;
}

void media_set_active_session(int index) {
  SessionTable& t = session_table();
  const std::lock_guard lock(t.lock);
  t.active_session = index;
}

int media_get_active_session() {
  SessionTable& t = session_table();
  const std::lock_guard lock(t.lock);
  return t.active_session;
}

int media_talk_slot() {
  SessionTable& t = session_table();
  const std::lock_guard lock(t.lock);
  return t.talk_slot;
}

void media_set_floor_ops(const media_floor_ops* ops) {
  SessionTable& t = session_table();
  const std::lock_guard lock(t.lock);
  t.floor = ops != nullptr ? *ops : media_floor_ops{};
}

void media_set_audio_ops(const media_audio_ops* ops) {
  SessionTable& t = session_table();
  const std::lock_guard lock(t.lock);
  t.audio = ops != nullptr ? *ops : media_audio_ops{};
}
