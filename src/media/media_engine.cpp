#include "media/media_engine.h"

#include <cstring>
#include <mutex>

#include "media/media_control.h"

using kv::media::SessionTable;

namespace {

int floor_rtp_arrived(int sip_index) {
  return media_control_sm({static_cast<std::uint16_t>(sip_index), MEDIA_CONTROL_RTP, 0});
}

const media_floor_ops kFloorControl = {floor_rtp_arrived, media_connect_chat,
                                       media_disconnect_chat};

}  // namespace

void media_init(const char* own_id) {
  kv::media::rtp_library_init();
  rtcp_set_app_hook(media_control_recv_parse);
  rtp_set_cmr_hook(media_AMR_modeset_set);
  kv::media::media_control_reset();
  media_audio_ops audio{};
  SessionTable& t = kv::media::session_table();
  {
    const std::lock_guard lock(t.lock);
    t.floor = kFloorControl;
    audio = t.audio;
    t.gMediaVexoid = own_id != nullptr ? std::string(own_id, strnlen(own_id, 11)) : std::string();
    for (auto& e : t.rtpSessionDb) {
      kv::media::clear_entry_locked(e);
      e.sip_index = 0;
    }
  }
  if (audio.set_talk_release_cb != nullptr) audio.set_talk_release_cb(media_talk_release_cb);
  if (audio.set_listen_release_cb != nullptr) {
    audio.set_listen_release_cb(media_listen_release_cb);
  }
}

void media_exit() {
  SessionTable& t = kv::media::session_table();
  const bool self = kv::media::on_media_thread();
  // Off the media thread the life lock serialises this join with starts; the media
  // thread itself (a handler stopping the engine) only lets its thread end.
  std::unique_lock<std::mutex> life;
  if (!self) life = std::unique_lock(kv::media::media_thread_life_lock());
  {
    const std::lock_guard lock(t.lock);
    t.running = false;
    t.exiting = true;
    t.talk_slot = -1;
  }
  t.wake.notify_all();
  kv::media::media_thread_join();
  const std::lock_guard lock(t.lock);
  t.exiting = false;
}

int rtp_media_start(int sip_index, const media_param_t* param) {
  if (param == nullptr) return 0;
  SessionTable& t = kv::media::session_table();
  // A start on the media thread comes from one of its handlers; that thread never
  // takes the life lock, so a caller joining it cannot wait on it.
  const bool self = kv::media::on_media_thread();
  std::unique_lock<std::mutex> life;
  if (!self) life = std::unique_lock(kv::media::media_thread_life_lock());
  std::unique_lock lock(t.lock);
  if (self && t.exiting) return 0;
  if (!self) kv::media::media_thread_join_ending(lock);
  // An entry stopped but not yet released still holds its session: pass over it.
  rtp_session_db_t* slot = nullptr;
  for (auto& e : t.rtpSessionDb) {
    if (!e.in_use && !e.channel) {
      slot = &e;
      break;
    }
  }
  if (slot == nullptr) return 0;
  if (!kv::media::open_entry_locked(*slot, sip_index, *param, media_AMR_send_mode())) return 0;
  media_keepalive_reset();
  if (!t.running) {
    t.running = true;
    t.talk_slot = t.index_of(*slot);
    // On the media thread the thread is ending: setting the flag lets it run on.
    if (!self) kv::media::media_thread_start_locked();
    lock.unlock();
    t.wake.notify_all();
    kv::media::call_audio(&media_audio_ops::start);
  }
  return 1;
}

int rtp_media_stop(int sip_index) {
  kv::media::call_audio(&media_audio_ops::player_stop);
  kv::media::call_audio(&media_audio_ops::recorder_stop);
  SessionTable& t = kv::media::session_table();
  bool last = false;
  {
    const std::lock_guard lock(t.lock);
    rtp_session_db_t* e = t.find_locked(sip_index);
    if (e == nullptr) return 0;
    if (t.index_of(*e) == t.talk_slot) t.talk_slot = -1;
    e->in_use = false;
    if (t.running && !t.any_in_use_locked()) {
      t.running = false;
      t.talk_slot = -1;
      t.active_session = -1;
      last = true;
    }
  }
  kv::media::media_thread_wake();
  if (last) {
    t.wake.notify_all();
    kv::media::call_audio(&media_audio_ops::stop);
  }
  return 1;
}
