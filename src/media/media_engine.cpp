#include "media/media_engine.h"

#include <cstring>
#include <mutex>

using kv::media::SessionTable;

void media_init(const char* own_id) {
  kv::media::rtp_library_init();
  rtp_set_cmr_hook(media_AMR_modeset_set);
  SessionTable& t = kv::media::session_table();
  const std::lock_guard lock(t.lock);
  t.gMediaVexoid = own_id != nullptr ? std::string(own_id, strnlen(own_id, 11)) : std::string();
  for (auto& e : t.rtpSessionDb) {
    kv::media::clear_entry_locked(e);
    e.sip_index = 0;
  }
}

void media_exit() {
  SessionTable& t = kv::media::session_table();
  const std::lock_guard life(kv::media::media_thread_life_lock());
  {
    const std::lock_guard lock(t.lock);
    t.running = false;
    t.talk_slot = -1;
  }
  kv::media::media_thread_join();
}

int rtp_media_start(int sip_index, const media_param_t* param) {
  if (param == nullptr) return 0;
  SessionTable& t = kv::media::session_table();
  const std::lock_guard life(kv::media::media_thread_life_lock());
  std::unique_lock lock(t.lock);
  kv::media::media_thread_join_ending(lock);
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
    kv::media::media_thread_start_locked();
    lock.unlock();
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
  if (last) {
    t.wake.notify_all();
    kv::media::call_audio(&media_audio_ops::stop);
  }
  return 1;
}
