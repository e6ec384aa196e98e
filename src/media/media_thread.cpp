#include "media/media_thread.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "media/media_amr_io.h"
#include "media/media_session_table.h"
#include "media/media_timer.h"

namespace {

using namespace std::chrono_literals;
using kv::media::ChatState;
using kv::media::SessionKind;
using kv::media::SessionTable;
constexpr auto kPass = 50ms;
constexpr auto kEndWait = 500ms;
constexpr int kKeepalivePasses = 600;
// A bound on the packets one pass takes from a session, so a flood cannot hold the
// thread on one entry; a stream of 4 frames per packet stays far below it.
constexpr int kMaxPacketsPerPass = 256;

struct MediaThread {
  std::mutex life;  // guards `thread`
  std::thread thread;
  // Passes until the next keep-alive round; also reset by starts and by floor control.
  std::atomic<int> keepalive_countdown{0};
  std::uint32_t recv_ts = 0;  // the media thread's own
};

MediaThread g_media;

// Releases a stopped entry: disconnects a chat channel, then destroys the session.
void release_entry(int i, bool include_in_use) {
  SessionTable& t = kv::media::session_table();
  bool disconnect = false;
  {
    const std::lock_guard lock(t.lock);
    rtp_session_db_t& e = t.rtpSessionDb[i];
    if ((e.in_use && !include_in_use) || !e.channel) return;
    disconnect = e.entry == SessionKind::chat && e.chat_state != ChatState::none && t.chat_enable;
  }
  const media_floor_ops ops = kv::media::floor_ops();
  if (disconnect && ops.disconnect_chat != nullptr) ops.disconnect_chat(i);
  const std::lock_guard lock(t.lock);
  kv::media::clear_entry_locked(t.rtpSessionDb[i]);
}

// Decides and unpacks one received payload of the entry at i.
void take_payload(int i, const kv::media::Received& received) {
  SessionTable& t = kv::media::session_table();
  int sip_index = 0;
  bool offer = false;
  {
    const std::lock_guard lock(t.lock);
    const rtp_session_db_t& e = t.rtpSessionDb[i];
    sip_index = e.sip_index;
    offer = e.in_use && (e.entry == SessionKind::call || e.chat_state == ChatState::connected);
  }
  if (!offer) return;
  const media_floor_ops ops = kv::media::floor_ops();
  if (ops.rtp_arrived != nullptr && ops.rtp_arrived(sip_index) != 1) return;
  kv::media::rtp_amr_recv(sip_index, received);
}

void poll_entry(int i) {
  SessionTable& t = kv::media::session_table();
  bool connect = false;
  {
    const std::lock_guard lock(t.lock);
    const rtp_session_db_t& e = t.rtpSessionDb[i];
    if (!e.in_use) return;
    connect = e.entry == SessionKind::chat && e.chat_state == ChatState::none && t.chat_enable;
  }
  const media_floor_ops ops = kv::media::floor_ops();
  if (connect && ops.connect_chat != nullptr) ops.connect_chat(i);

  std::vector<kv::media::Received> payloads;
  std::vector<std::vector<std::uint8_t>> apps;
  RtpSession* session = nullptr;
  {
    const std::lock_guard lock(t.lock);
    rtp_session_db_t& e = t.rtpSessionDb[i];
    if (!e.in_use || !e.channel) return;
    session = e.session();
    std::vector<std::uint8_t> payload;
    // The timestamp grows with every call: the library reads its socket only when a
    // call's timestamp differs from the one before.
    for (int n = 0; n < kMaxPacketsPerPass; ++n) {
      const bool got = e.channel->recv_one(g_media.recv_ts, payload);
      g_media.recv_ts += kv::media::kTimestampStep;
      if (!got) break;
      if (!payload.empty()) payloads.push_back({media_AMR_recv_mode(), std::move(payload)});
    }
    apps = e.channel->take_app_datagrams();
  }
  // Only this thread destroys sessions, so the session outlives these calls.
  for (const auto& app : apps) kv::media::rtcp_deliver_app(session, app);
  for (const auto& received : payloads) take_payload(i, received);
}

void keepalive_tick() {
  SessionTable& t = kv::media::session_table();
  const bool due = g_media.keepalive_countdown.load() <= 0;
  if (due) {
    for (int i = 0; i < kMediaSessionCount; ++i) {
      bool open = false;
      {
        const std::lock_guard lock(t.lock);
        open = t.rtpSessionDb[i].in_use && t.rtpSessionDb[i].channel;
      }
      if (!open) continue;
      for (int round = 0; round < 2; ++round) {
        kv::media::send_keepalive_round(i, false);
        kv::clock::sleep_for(10ms);
      }
    }
  }
  if (due) {
    g_media.keepalive_countdown.store(kKeepalivePasses - 1);
  } else {
    g_media.keepalive_countdown.fetch_sub(1);
  }
}

void rtp_process_thread() {
  SessionTable& t = kv::media::session_table();
  for (;;) {
    {
      const std::lock_guard lock(t.lock);
      if (!t.running) break;
    }
    for (int i = 0; i < kMediaSessionCount; ++i) {
      poll_entry(i);
      release_entry(i, false);
    }
    {
      std::unique_lock lock(t.lock);
      kv::clock::wait_for(t.wake, lock, kPass, [&t] { return !t.running; });
    }
    keepalive_tick();
    kv::media::media_timer_tick(static_cast<int>(kPass.count()));
  }
  for (int i = 0; i < kMediaSessionCount; ++i) release_entry(i, true);
  kv::clock::sleep_for(kEndWait);
  kv::media::recv_queue_close();
}

}  // namespace

void media_keepalive_reset() { g_media.keepalive_countdown.store(0); }

namespace kv::media {

std::mutex& media_thread_life_lock() { return g_media.life; }

void media_thread_join_ending(std::unique_lock<std::mutex>& table) {
  // A thread still ending after the last stop is let finish first, so a start during a
  // stop cannot make a second media thread.
  while (!session_table().running && g_media.thread.joinable()) {
    table.unlock();
    g_media.thread.join();
    table.lock();
  }
}

void media_thread_start_locked() {
  recv_queue_open();
  g_media.thread = std::thread(rtp_process_thread);
}

void media_thread_join() {
  session_table().wake.notify_all();
  if (g_media.thread.joinable()) g_media.thread.join();
}

}  // namespace kv::media
