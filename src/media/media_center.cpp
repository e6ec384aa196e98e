#include "media/media_center.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "dm/dm_chatroom_current.h"
#include "dm/dm_server_cfg.h"
#include "foundation/trace.h"
#include "foundation/utf8_cut.h"
#include "media/media_dispatch.h"
#include "media/media_engine.h"

namespace {

// One channel request. Each session's requests are cancelled on their own, so a leave of
// one session never drops another session's request.
struct Connect {
  media_param_t param;
  bool cancelled = false;   // left while the exchange ran: do nothing with the result
  bool committing = false;  // the exchange succeeded and the session is being opened
  bool stop_after = false;  // left while the session was being opened
  bool done = false;
  std::thread thread;
};

std::mutex g_lock;
std::list<std::shared_ptr<Connect>> g_connects;

void reap_done_locked(std::list<std::shared_ptr<Connect>>& finished) {
  for (auto it = g_connects.begin(); it != g_connects.end();) {
    if ((*it)->done) {
      finished.push_back(*it);
      it = g_connects.erase(it);
    } else {
      ++it;
    }
  }
}

void join_all(std::list<std::shared_ptr<Connect>>& connects) {
  for (auto& c : connects) {
    if (c->thread.joinable() && c->thread.get_id() != std::this_thread::get_id()) c->thread.join();
  }
  // A thread that reaps itself cannot join itself: let it go, it is about to end.
  for (auto& c : connects) {
    if (c->thread.joinable()) c->thread.detach();
  }
}

void run_connect(const std::shared_ptr<Connect>& c) {
  const kv::dm::ServerCfg cfg = kv::dm::server_cfg();
  const std::string channel(c->param.channelid,
                            strnlen(c->param.channelid, sizeof c->param.channelid));
  const auto server = kv::media::dispatch_exchange(cfg.mdsc_ip, cfg.mdsc_port, channel);
  bool proceed = false;
  {
    const std::lock_guard lock(g_lock);
    proceed = !c->cancelled;
    c->committing = proceed && server.has_value();
  }
  const int sip_index = c->param.sipSessionIndex;
  if (proceed && server.has_value()) {
    kv::utf8_copy(c->param.remote_ip, server->ip);
    c->param.remote_port = server->port;
    dm_ChatRooms_Set_CurrentRoomIdAndIp(channel.c_str(), server->ip.c_str());
    rtp_media_start(sip_index, &c->param);
  } else if (proceed) {
    kv::media::raise_event<decltype(media_event_callbacks::connect)>(MEDIA_EVENT_CONNECT, sip_index,
                                                                     -1);
  }
  bool stop = false;
  {
    const std::lock_guard lock(g_lock);
    stop = c->stop_after;
    c->done = true;
  }
  if (stop) rtp_media_stop(sip_index);
}

}  // namespace

int media_channel_connect(int sip_index, const media_param_t* param) {
  if (param == nullptr) return 0;
  auto c = std::make_shared<Connect>();
  c->param = *param;
  c->param.sipSessionIndex = sip_index;
  std::list<std::shared_ptr<Connect>> finished;
  {
    const std::lock_guard lock(g_lock);
    reap_done_locked(finished);
    g_connects.push_back(c);
    c->thread = std::thread(run_connect, c);
  }
  join_all(finished);
  return 0;
}

void media_channel_disconnect(int sip_index) {
  bool running = false;
  {
    const std::lock_guard lock(g_lock);
    for (const auto& c : g_connects) {
      if (c->done || c->param.sipSessionIndex != sip_index) continue;
      running = true;
      if (c->committing) {
        c->stop_after = true;
      } else {
        c->cancelled = true;
      }
    }
  }
  if (!running) rtp_media_stop(sip_index);
}

void media_channel_join_all() {
  std::list<std::shared_ptr<Connect>> all;
  {
    const std::lock_guard lock(g_lock);
    all.swap(g_connects);
  }
  join_all(all);
}
