#include "media/media_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/mem.h"
#include "foundation/queue_list.h"
#include "foundation/trace.h"
#include "foundation/utf8_cut.h"
#include "media/media_amr_payload.h"
#include "media/media_center.h"
#include "media/media_keepalive.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kPass = 50ms;
constexpr auto kEndWait = 500ms;
constexpr int kKeepalivePasses = 600;
constexpr std::uint32_t kTimestampStep = 1600;
// A bound on the packets one pass takes from a session, so a flood cannot hold the
// thread on one entry; a stream of 4 frames per packet stays far below it.
constexpr int kMaxPacketsPerPass = 256;

struct media_timer_t {
  int type = 0;
  media_timer_fn callback = nullptr;
  int timeout = 0;
  int elapsed = 0;
  int count = 0;
  int data_int = 0;
  void* data_ptr = nullptr;
};

// Everything below is guarded by g_lock; g_life serialises starting and joining the
// media thread.
std::mutex g_lock;
std::mutex g_life;
std::condition_variable g_wake;
rtp_session_db_t rtpSessionDb[kMediaSessionCount];
bool g_running = false;
bool g_chat_enable = false;
int g_talk_slot = -1;
int g_active_session = -1;
std::string gMediaVexoid;
char g_display_name[20];
// Atomic: the CMR hook sets the receive mode from inside a receive under g_lock.
std::atomic<int> g_send_mode{1};
std::atomic<int> g_recv_mode{1};
kv::media::AmrPacker g_packer;
bool g_marker = false;
std::uint32_t g_send_ts = 0;
std::uint32_t g_recv_ts = 0;
int g_keepalive_countdown = 0;
QueueList g_queue{};
bool g_queue_live = false;
media_timer_t g_timer;
std::thread g_thread;
media_floor_ops g_floor{};
media_audio_ops g_audio{};

media_floor_ops floor_ops() {
  const std::lock_guard lock(g_lock);
  return g_floor;
}

void call_audio(void (*media_audio_ops::*slot)()) {
  media_audio_ops ops;
  {
    const std::lock_guard lock(g_lock);
    ops = g_audio;
  }
  if (ops.*slot != nullptr) (ops.*slot)();
}

// The entry in use with `sip_index`, else the first entry with it. A session restarted
// before its old entry was released sits in a second entry; the released one keeps the
// index, so it must not hide the live one.
rtp_session_db_t* find_locked(int sip_index) {
  rtp_session_db_t* first = nullptr;
  for (auto& e : rtpSessionDb) {
    if (e.sip_index != sip_index) continue;
    if (e.in_use != 0) return &e;
    if (first == nullptr) first = &e;
  }
  return first;
}

void free_queue_list(rtp_session_db_t& e) {
  KV_FREE(e.queue_list);
  e.queue_list = nullptr;
  e.queue_count = 0;
}

// Clears an entry but its index, which entries keep after release.
void clear_entry_locked(rtp_session_db_t& e) {
  const std::int32_t index = e.sip_index;
  free_queue_list(e);
  e.channel.reset();
  e.rtpconfig = {};
  e.in_use = 0;
  e.frames_per_packet = 0;
  e.packet_len = 0;
  e.controlState = 0;
  e.chat_state = 0;
  e.entry = 0;
  e.speaker = {};
  e.sip_index = index;
}

// Releases a stopped entry: disconnects a chat channel, then destroys the session.
void release_entry(int i, bool include_in_use) {
  bool disconnect = false;
  {
    const std::lock_guard lock(g_lock);
    rtp_session_db_t& e = rtpSessionDb[i];
    if ((e.in_use != 0 && !include_in_use) || !e.channel) return;
    disconnect = e.entry == 1 && e.chat_state != 0 && g_chat_enable;
  }
  const media_floor_ops ops = floor_ops();
  if (disconnect && ops.disconnect_chat != nullptr) ops.disconnect_chat(i);
  const std::lock_guard lock(g_lock);
  clear_entry_locked(rtpSessionDb[i]);
}

struct Received {
  int mode;  // the receive mode as this payload's CMR byte left it
  std::vector<std::uint8_t> payload;
};

// Unpacks one received payload into one queue node of its storage frames, keyed by the
// session index; a payload that does not unpack is dropped.
void rtp_amr_recv(int key, const Received& received) {
  std::vector<std::uint8_t> frames;
  if (kv::media::amr_unpack(received.payload, received.mode, frames) == 0) return;
  auto* node = static_cast<QueueNode*>(KV_CALLOC(1, sizeof(QueueNode)));
  auto* data = static_cast<std::uint8_t*>(KV_MALLOC(frames.size()));
  if (node == nullptr || data == nullptr) {
    KV_FREE(node);
    KV_FREE(data);
    return;
  }
  std::memcpy(data, frames.data(), frames.size());
  node->data = data;
  node->len = static_cast<std::int32_t>(frames.size());
  node->key = key;
  const std::lock_guard lock(g_lock);
  if (g_queue_live) {
    PushQueueBack(&g_queue, node);
  } else {
    FreeQueueNode(node);
  }
}

// Decides and unpacks one received payload of the entry at i.
void take_payload(int i, const Received& received) {
  int sip_index = 0;
  bool offer = false;
  {
    const std::lock_guard lock(g_lock);
    const rtp_session_db_t& e = rtpSessionDb[i];
    sip_index = e.sip_index;
    offer = e.in_use != 0 && (e.entry == 0 || e.chat_state == 1);
  }
  if (!offer) return;
  const media_floor_ops ops = floor_ops();
  if (ops.rtp_arrived != nullptr && ops.rtp_arrived(sip_index) != 1) return;
  rtp_amr_recv(sip_index, received);
}

void poll_entry(int i) {
  bool connect = false;
  {
    const std::lock_guard lock(g_lock);
    const rtp_session_db_t& e = rtpSessionDb[i];
    if (e.in_use == 0) return;
    connect = e.entry == 1 && e.chat_state == 0 && g_chat_enable;
  }
  const media_floor_ops ops = floor_ops();
  if (connect && ops.connect_chat != nullptr) ops.connect_chat(i);

  std::vector<Received> payloads;
  std::vector<std::vector<std::uint8_t>> apps;
  RtpSession* session = nullptr;
  {
    const std::lock_guard lock(g_lock);
    rtp_session_db_t& e = rtpSessionDb[i];
    if (e.in_use == 0 || !e.channel) return;
    session = e.session();
    std::vector<std::uint8_t> payload;
    // The timestamp grows with every call: the library reads its socket only when a
    // call's timestamp differs from the one before.
    for (int n = 0; n < kMaxPacketsPerPass; ++n) {
      const bool got = e.channel->recv_one(g_recv_ts, payload);
      g_recv_ts += kTimestampStep;
      if (!got) break;
      if (!payload.empty()) payloads.push_back({g_recv_mode.load(), std::move(payload)});
    }
    apps = e.channel->take_app_datagrams();
  }
  // Only this thread destroys sessions, so the session outlives these calls.
  for (const auto& app : apps) kv::media::rtcp_deliver_app(session, app);
  for (const auto& received : payloads) take_payload(i, received);
}

void keepalive_tick() {
  bool due = false;
  {
    const std::lock_guard lock(g_lock);
    due = g_keepalive_countdown <= 0;
  }
  if (due) {
    for (int i = 0; i < kMediaSessionCount; ++i) {
      bool open = false;
      {
        const std::lock_guard lock(g_lock);
        open = rtpSessionDb[i].in_use != 0 && rtpSessionDb[i].channel;
      }
      if (!open) continue;
      for (int round = 0; round < 2; ++round) {
        kv::media::send_keepalive_round(i, false);
        kv::clock::sleep_for(10ms);
      }
    }
  }
  const std::lock_guard lock(g_lock);
  if (due) g_keepalive_countdown = kKeepalivePasses;
  --g_keepalive_countdown;
}

void timer_tick() {
  media_timer_fn callback = nullptr;
  int count = 0;
  int data_int = 0;
  void* data_ptr = nullptr;
  {
    const std::lock_guard lock(g_lock);
    if (g_timer.type == 0) return;
    g_timer.elapsed += static_cast<int>(kPass.count());
    if (g_timer.elapsed < g_timer.timeout || g_timer.callback == nullptr) return;
    count = ++g_timer.count;
    g_timer.elapsed = 0;
    callback = g_timer.callback;
    data_int = g_timer.data_int;
    data_ptr = g_timer.data_ptr;
  }
  // The callback may clear or re-arm the timer.
  callback(count, data_int, data_ptr);
}

void rtp_process_thread() {
  for (;;) {
    {
      const std::lock_guard lock(g_lock);
      if (!g_running) break;
    }
    for (int i = 0; i < kMediaSessionCount; ++i) {
      poll_entry(i);
      release_entry(i, false);
    }
    {
      std::unique_lock lock(g_lock);
      kv::clock::wait_for(g_wake, lock, kPass, [] { return !g_running; });
    }
    keepalive_tick();
    timer_tick();
  }
  for (int i = 0; i < kMediaSessionCount; ++i) release_entry(i, true);
  kv::clock::sleep_for(kEndWait);
  const std::lock_guard lock(g_lock);
  g_queue_live = false;
  DestroyQueue(&g_queue);
  g_queue = {};
}

bool any_in_use_locked() {
  return std::any_of(std::begin(rtpSessionDb), std::end(rtpSessionDb),
                     [](const auto& e) { return e.in_use != 0; });
}

}  // namespace

void media_init(const char* own_id) {
  kv::media::rtp_library_init();
  rtp_set_cmr_hook(media_AMR_modeset_set);
  const std::lock_guard lock(g_lock);
  gMediaVexoid = own_id != nullptr ? std::string(own_id, strnlen(own_id, 11)) : std::string();
  for (auto& e : rtpSessionDb) {
    clear_entry_locked(e);
    e.sip_index = 0;
  }
}

void media_exit() {
  media_channel_join_all();
  const std::lock_guard life(g_life);
  {
    const std::lock_guard lock(g_lock);
    g_running = false;
    g_talk_slot = -1;
  }
  g_wake.notify_all();
  if (g_thread.joinable()) g_thread.join();
}

void media_set_chat_enable(int enable) {
  const std::lock_guard lock(g_lock);
  g_chat_enable = enable != 0;
}

int rtp_media_start(int sip_index, const media_param_t* param) {
  if (param == nullptr) return 0;
  const std::lock_guard life(g_life);
  std::unique_lock lock(g_lock);
  // A thread still ending after the last stop is let finish first, so a start during a
  // stop cannot make a second media thread.
  while (!g_running && g_thread.joinable()) {
    lock.unlock();
    g_thread.join();
    lock.lock();
  }
  // An entry stopped but not yet released still holds its session: pass over it.
  auto slot = std::find_if(std::begin(rtpSessionDb), std::end(rtpSessionDb),
                           [](const auto& e) { return e.in_use == 0 && !e.channel; });
  if (slot == std::end(rtpSessionDb)) return 0;
  rtp_session_db_t& e = *slot;
  clear_entry_locked(e);
  if (param->local_ip[0] != 0) kv::utf8_copy(e.rtpconfig.local_ip, param->local_ip);
  if (param->remote_ip[0] != 0) kv::utf8_copy(e.rtpconfig.remote_ip, param->remote_ip);
  e.rtpconfig.local_port = param->local_port;
  e.rtpconfig.remote_port = param->remote_port;
  e.rtpconfig.payload_type = param->payload_type;
  e.rtpconfig.ptime = param->ptime;
  e.rtpconfig.reserved1 = param->reserved1;
  e.rtpconfig.reserved2 = param->reserved2;
  e.entry = param->entry_of_rtp_proc;
  kv::media::RtpEndpoints ends;
  ends.local_ip = e.rtpconfig.local_ip;
  ends.local_port = e.rtpconfig.local_port;
  ends.remote_ip = e.rtpconfig.remote_ip;
  ends.remote_port = e.rtpconfig.remote_port;
  ends.payload_type = e.rtpconfig.payload_type;
  ends.sip_index = sip_index;
  ends.ssrc = kv::media::ssrc_of_id(gMediaVexoid);
  e.channel = kv::media::RtpChannel::open(ends);
  if (!e.channel) {
    clear_entry_locked(e);
    return 0;
  }
  e.frames_per_packet = kv::media::kFramesPerPacket;
  e.packet_len = kv::media::amr_packet_len(g_send_mode);
  e.controlState = 0;
  e.sip_index = sip_index;
  e.in_use = 1;
  e.chat_state = 0;
  g_keepalive_countdown = 0;
  if (!g_running) {
    g_running = true;
    g_talk_slot = static_cast<int>(slot - std::begin(rtpSessionDb));
    g_queue_live = InitQueue(&g_queue) == 1;
    g_thread = std::thread(rtp_process_thread);
    lock.unlock();
    call_audio(&media_audio_ops::start);
  }
  return 1;
}

int rtp_media_stop(int sip_index) {
  call_audio(&media_audio_ops::player_stop);
  call_audio(&media_audio_ops::recorder_stop);
  bool last = false;
  {
    const std::lock_guard lock(g_lock);
    rtp_session_db_t* e = find_locked(sip_index);
    if (e == nullptr) return 0;
    if (e - rtpSessionDb == g_talk_slot) g_talk_slot = -1;
    e->in_use = 0;
    if (g_running && !any_in_use_locked()) {
      g_running = false;
      g_talk_slot = -1;
      g_active_session = -1;
      last = true;
    }
  }
  if (last) {
    g_wake.notify_all();
    call_audio(&media_audio_ops::stop);
  }
  return 1;
}

void media_set_display_name(const char* name) {
  if (name == nullptr) return;
  const std::lock_guard lock(g_lock);
  std::memset(g_display_name, 0, sizeof g_display_name);
  std::strncpy(g_display_name, name, 19);
  media_util_filter_name(g_display_name, 19);
}

int media_get_current_speaker(int sip_index, char* id, char* name) {
  if (id == nullptr || name == nullptr) return 0;
  const std::lock_guard lock(g_lock);
  const rtp_session_db_t* e = find_locked(sip_index);
  if (e == nullptr) return 0;
  kv::utf8_copy(id, 12, std::string_view(e->speaker.vexo_id, strnlen(e->speaker.vexo_id, 12)));
  kv::utf8_copy(name, 19,
                std::string_view(e->speaker.user_name, strnlen(e->speaker.user_name, 20)));
  return 1;
}

std::uint16_t media_get_users_in_queue(int sip_index, user_mark** list) {
  if (list == nullptr) return 0;
  *list = nullptr;
  const std::lock_guard lock(g_lock);
  const rtp_session_db_t* e = find_locked(sip_index);
  if (e == nullptr || e->queue_count == 0 || e->queue_list == nullptr) return 0;
  auto* copy = static_cast<user_mark*>(KV_CALLOC(e->queue_count, sizeof(user_mark)));
  if (copy == nullptr) return 0;
  std::memcpy(copy, e->queue_list, e->queue_count * sizeof(user_mark));
  for (std::uint16_t i = 0; i < e->queue_count; ++i) copy[i].user_name[19] = 0;
  *list = copy;
  return e->queue_count;
}

void media_set_active_session(int index) {
  const std::lock_guard lock(g_lock);
  g_active_session = index;
}

int media_get_active_session() {
  const std::lock_guard lock(g_lock);
  return g_active_session;
}

int rtp_amr_send(const std::uint8_t* frame, int length, int /*flush*/) {
  if (frame == nullptr || length <= 0) return 0;
  const std::lock_guard lock(g_lock);
  if (!g_running || g_talk_slot < 0 || rtpSessionDb[g_talk_slot].in_use == 0 ||
      !rtpSessionDb[g_talk_slot].channel) {
    return 0;
  }
  media_AMR_modeset_check(frame);
  rtp_session_db_t& e = rtpSessionDb[g_talk_slot];
  e.packet_len = kv::media::amr_packet_len(g_send_mode);
  const auto payload = g_packer.add({frame, static_cast<std::size_t>(length)});
  if (payload.empty()) return 0;
  rtp_send_with_marker(e.session(), payload.data(), static_cast<int>(payload.size()), g_send_ts,
                       g_marker ? 1 : 0);
  g_marker = false;
  g_send_ts += kTimestampStep;
  return static_cast<int>(payload.size());
}

void rtp_amr_set_marker(int flag) {
  const std::lock_guard lock(g_lock);
  g_marker = flag != 0;
  // A burst starts: frames left over from the last one are not sent with it.
  if (g_marker) g_packer.reset();
}

int RecvQueue_Get(std::uint8_t** buffer) {
  if (buffer == nullptr) return 0;
  *buffer = nullptr;
  const std::lock_guard lock(g_lock);
  if (!g_running || !g_queue_live) return 0;
  QueueNode* node = PopQueueFront(&g_queue);
  if (node == nullptr) return 0;
  int result = 0;
  const rtp_session_db_t* e = find_locked(node->key);
  if (e != nullptr && e->in_use != 0 && node->len > 0 && node->data != nullptr) {
    *buffer = static_cast<std::uint8_t*>(KV_MALLOC(static_cast<std::size_t>(node->len)));
    if (*buffer != nullptr) {
      std::memcpy(*buffer, node->data, static_cast<std::size_t>(node->len));
      result = node->len;
    }
  }
  FreeQueueNode(node);
  return result;
}

int RecvQueue_IsEmpty() {
  const std::lock_guard lock(g_lock);
  return g_queue_live ? IsQueueEmpty(&g_queue) : 1;
}

void RecvQueue_Empty() {
  const std::lock_guard lock(g_lock);
  if (g_queue_live) ClearQueue(&g_queue);
}

void RecvQueue_Clear() { RecvQueue_Empty(); }

int RecvQueue_GetPopCount() {
  const std::lock_guard lock(g_lock);
  return g_queue_live ? GetQueuePopCount(&g_queue) : 0;
}

void media_AMR_modeset_check(const std::uint8_t* frame) {
  if (frame == nullptr) return;
  const int mode = kv::media::amr_mode_of_header(frame[0]);
  if (mode >= 0) g_send_mode.store(mode);
}

void media_AMR_modeset_set(int mode) {
  if (mode >= 0 && mode <= 7) g_recv_mode.store(mode);
}

int media_AMR_send_mode() { return g_send_mode.load(); }

int media_AMR_recv_mode() { return g_recv_mode.load(); }

int media_talk_slot() {
  const std::lock_guard lock(g_lock);
  return g_talk_slot;
}

void media_timer_set(int type, media_timer_fn callback, int timeout_ms, int data_int,
                     void* data_ptr) {
  const std::lock_guard lock(g_lock);
  g_timer = {type, callback, timeout_ms, 0, 0, data_int, data_ptr};
}

void media_timer_clear() {
  const std::lock_guard lock(g_lock);
  g_timer = {};
}

void media_timer_kill(int type) {
  const std::lock_guard lock(g_lock);
  if (g_timer.type == type) g_timer = {};
}

void media_keepalive_reset() {
  const std::lock_guard lock(g_lock);
  g_keepalive_countdown = 0;
}

void media_set_floor_ops(const media_floor_ops* ops) {
  const std::lock_guard lock(g_lock);
  g_floor = ops != nullptr ? *ops : media_floor_ops{};
}

void media_set_audio_ops(const media_audio_ops* ops) {
  const std::lock_guard lock(g_lock);
  g_audio = ops != nullptr ? *ops : media_audio_ops{};
}

namespace kv::media {

int find_entry(int sip_index) {
  const std::lock_guard lock(g_lock);
  const rtp_session_db_t* e = find_locked(sip_index);
  return e != nullptr ? static_cast<int>(e - rtpSessionDb) : -1;
}

bool with_entry(int rtp_index, const std::function<void(rtp_session_db_t&)>& fn) {
  if (rtp_index < 0 || rtp_index >= kMediaSessionCount) return false;
  const std::lock_guard lock(g_lock);
  fn(rtpSessionDb[rtp_index]);
  return true;
}

void send_keepalive_round(int rtp_index, bool rtcp_first) {
  if (rtp_index < 0 || rtp_index >= kMediaSessionCount) return;
  const std::lock_guard lock(g_lock);
  const rtp_session_db_t& e = rtpSessionDb[rtp_index];
  if (!e.channel) return;
  const auto rtp = keepalive_rtp(gMediaVexoid);
  const auto rtcp = keepalive_rtcp(gMediaVexoid);
  if (rtcp_first) e.channel->send_raw_rtcp(rtcp);
  e.channel->send_raw_rtp(rtp);
  if (!rtcp_first) e.channel->send_raw_rtcp(rtcp);
}

std::string own_id() {
  const std::lock_guard lock(g_lock);
  return gMediaVexoid;
}

std::string own_display_name() {
  const std::lock_guard lock(g_lock);
  return g_display_name;
}

}  // namespace kv::media
