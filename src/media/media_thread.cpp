#include "media/media_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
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
// Keep-alive rounds went out every 600 passes of 50 ms.
constexpr auto kKeepaliveEvery = 30s;
// A bound on the packets one pass takes from a session, so a flood cannot hold the
// thread on one entry; a stream of 4 frames per packet stays far below it.
constexpr int kMaxPacketsPerPass = 256;

struct MediaThread {
  std::mutex life;  // guards `thread`
  std::thread thread;
  std::atomic<std::thread::id> id{};
  // Forces the next pass to send keep-alives (starts, and floor control).
  std::atomic<bool> keepalive_now{true};
  kv::clock::MonoTime next_keepalive{};  // the media thread's own
  std::uint32_t recv_ts = 0;             // the media thread's own
};

MediaThread g_media;

int wake_fd() {
  static const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  return fd;
}

// Releases a stopped entry: disconnects a chat channel, then destroys the session. While
// the thread ends, entries in use go too, unless a start from one of the thread's own
// handlers set the running flag again.
void release_entry(int i, bool ending) {
  SessionTable& t = kv::media::session_table();
  bool disconnect = false;
  {
    const std::lock_guard lock(t.lock);
    rtp_session_db_t& e = t.rtpSessionDb[i];
    if ((e.in_use && !(ending && !t.running)) || !e.channel) return;
    disconnect = e.entry == SessionKind::chat && e.chat_state != ChatState::none && t.chat_enable;
  }
  const media_floor_ops ops = kv::media::floor_ops();
  if (disconnect && ops.disconnect_chat != nullptr) ops.disconnect_chat(i);
  const std::lock_guard lock(t.lock);
  rtp_session_db_t& e = t.rtpSessionDb[i];
  // A disconnect handler may have restarted the thread meanwhile.
  if (!e.in_use || (ending && !t.running)) kv::media::clear_entry_locked(e);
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
  std::string id;
  std::string name;
  {
    const std::lock_guard lock(t.lock);
    const rtp_session_db_t& e = t.rtpSessionDb[i];
    if (!e.in_use) return;
    connect = e.entry == SessionKind::chat && e.chat_state == ChatState::none && t.chat_enable;
    if (connect) {
      id = t.gMediaVexoid;
      name = t.display_name;
    }
  }
  const media_floor_ops ops = kv::media::floor_ops();
  if (connect && ops.connect_chat != nullptr) ops.connect_chat(i, id.c_str(), name.c_str());

  std::vector<kv::media::Received> payloads;
  std::vector<std::vector<std::uint8_t>> apps;
  RtpSession* session = nullptr;
  {
    const std::lock_guard lock(t.lock);
    rtp_session_db_t& e = t.rtpSessionDb[i];
    if (!e.in_use || !e.channel) return;
    session = e.session();
    std::vector<std::uint8_t> payload;
    // The library reads its socket only when a call's timestamp differs from the one
    // before, and judges each packet it reads against the last one it handed out. So
    // every packet one read queued is taken before the next read: a new speaker's second
    // packet, read while the first still waited behind the last speaker's, would be
    // judged against the last speaker's timestamps and dropped.
    for (int n = 0; n < kMaxPacketsPerPass;) {
      g_media.recv_ts += kv::media::kTimestampStep;
      int read = 0;
      while (n < kMaxPacketsPerPass && e.channel->recv_one(g_media.recv_ts, payload)) {
        ++n;
        ++read;
        if (!payload.empty()) payloads.push_back({media_AMR_recv_mode(), std::move(payload)});
      }
      if (read == 0) break;
    }
    apps = e.channel->take_app_datagrams();
  }
  // Only this thread destroys sessions, so the session outlives these calls.
  for (const auto& app : apps) kv::media::rtcp_deliver_app(session, app);
  for (const auto& received : payloads) take_payload(i, received);
}

void keepalive_tick() {
  SessionTable& t = kv::media::session_table();
  const bool due =
      g_media.keepalive_now.exchange(false) || kv::clock::mono_now() >= g_media.next_keepalive;
  if (!due) return;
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
  g_media.next_keepalive = kv::clock::mono_now() + kv::clock::scaled(kKeepaliveEvery);
}

// Waits for a packet on any session, a wake, the timer's expiry, a due keep-alive or
// the end of one pass, whichever comes first.
void wait_pass() {
  SessionTable& t = kv::media::session_table();
  std::vector<pollfd> fds;
  fds.push_back({wake_fd(), POLLIN, 0});
  {
    const std::lock_guard lock(t.lock);
    if (!t.running) return;
    for (const auto& e : t.rtpSessionDb) {
      if (!e.in_use || !e.channel) continue;
      fds.push_back({e.channel->rtp_socket(), POLLIN, 0});
      fds.push_back({e.channel->rtcp_socket(), POLLIN, 0});
    }
  }
  auto wait = kv::clock::scaled(kPass);
  if (const auto timer = kv::media::media_timer_remaining()) wait = std::min(wait, *timer);
  const auto keepalive = g_media.next_keepalive - kv::clock::mono_now();
  wait = std::max(std::chrono::nanoseconds(0), std::min(wait, keepalive));
  if (g_media.keepalive_now.load()) wait = std::chrono::nanoseconds(0);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait);
  const timespec limit{static_cast<time_t>(secs.count()), static_cast<long>((wait - secs).count())};
  if (::ppoll(fds.data(), fds.size(), &limit, nullptr) > 0 && (fds[0].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(wake_fd(), &count, sizeof count);
  }
}

void rtp_process_thread() {
  SessionTable& t = kv::media::session_table();
  g_media.id.store(std::this_thread::get_id());
  g_media.next_keepalive = kv::clock::mono_now();
  for (;;) {
    for (;;) {
      {
        const std::lock_guard lock(t.lock);
        if (!t.running) break;
      }
      for (int i = 0; i < kMediaSessionCount; ++i) {
        poll_entry(i);
        release_entry(i, false);
      }
      wait_pass();
      keepalive_tick();
      kv::media::media_timer_tick();
    }
    for (int i = 0; i < kMediaSessionCount; ++i) release_entry(i, true);
    const std::lock_guard lock(t.lock);
    // A disconnect handler started a session while the thread was ending: run on.
    if (!t.running) break;
  }
  kv::clock::sleep_for(kEndWait);
  kv::media::recv_queue_close();
  // A later thread may be given this thread's id.
  g_media.id.store(std::thread::id());
  {
    const std::lock_guard lock(t.lock);
    t.alive = false;
  }
  t.wake.notify_all();
}

}  // namespace

void media_keepalive_reset() {
  g_media.keepalive_now.store(true);
  kv::media::media_thread_wake();
}

namespace kv::media {

std::mutex& media_thread_life_lock() { return g_media.life; }

bool on_media_thread() { return g_media.id.load() == std::this_thread::get_id(); }

void media_thread_wake() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(wake_fd(), &one, sizeof one);
}

void media_thread_join_ending(std::unique_lock<std::mutex>& table) {
  SessionTable& t = session_table();
  // The ending thread touches no lock after it clears its alive flag, so it is joined
  // with the table lock held.
  t.wake.wait(table, [&t] { return t.running || !t.alive; });
  if (!t.running && g_media.thread.joinable()) g_media.thread.join();
}

void media_thread_start_locked() {
  recv_queue_open();
  session_table().alive = true;
  g_media.keepalive_now.store(true);
  g_media.thread = std::thread(rtp_process_thread);
  g_media.id.store(g_media.thread.get_id());
}

void media_thread_join() {
  media_thread_wake();
  if (on_media_thread() || !g_media.thread.joinable()) return;
  g_media.thread.join();
}

}  // namespace kv::media
