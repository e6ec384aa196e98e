#include "media/media_amr_io.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/mem.h"
#include "foundation/queue_list.h"
#include "media/media_amr_payload.h"
#include "media/media_session_table.h"

namespace {

// Taken inside the table lock where both are needed.
struct AmrIo {
  std::mutex lock;
  // Atomic: the CMR hook sets the receive mode from inside a receive.
  std::atomic<int> send_mode{1};
  std::atomic<int> recv_mode{1};
  kv::media::AmrPacker packer;
  bool marker = false;
  std::uint32_t send_ts = 0;
  QueueList queue{};
  bool queue_live = false;
};

AmrIo g_io;

}  // namespace

int rtp_amr_send(const std::uint8_t* frame, int length, int /*flush*/) {
  if (frame == nullptr || length <= 0) return 0;
  kv::media::SessionTable& t = kv::media::session_table();
  const std::lock_guard table_lock(t.lock);
  if (!t.running || t.talk_slot < 0 || !t.rtpSessionDb[t.talk_slot].in_use ||
      !t.rtpSessionDb[t.talk_slot].channel) {
    return 0;
  }
  media_AMR_modeset_check(frame);
  rtp_session_db_t& e = t.rtpSessionDb[t.talk_slot];
  e.packet_len = kv::media::amr_packet_len(g_io.send_mode);
  const std::lock_guard lock(g_io.lock);
  const auto payload = g_io.packer.add({frame, static_cast<std::size_t>(length)});
  if (payload.empty()) return 0;
  rtp_send_with_marker(e.session(), payload.data(), static_cast<int>(payload.size()), g_io.send_ts,
                       g_io.marker ? 1 : 0);
  g_io.marker = false;
  g_io.send_ts += kv::media::kTimestampStep;
  return static_cast<int>(payload.size());
}

void rtp_amr_set_marker(int flag) {
  const std::lock_guard lock(g_io.lock);
  g_io.marker = flag != 0;
  // A burst starts: frames left over from the last one are not sent with it.
  if (g_io.marker) g_io.packer.reset();
}

int RecvQueue_Get(std::uint8_t** buffer) {
  if (buffer == nullptr) return 0;
  *buffer = nullptr;
  kv::media::SessionTable& t = kv::media::session_table();
  const std::lock_guard table_lock(t.lock);
  if (!t.running) return 0;
  QueueNode* node = nullptr;
  {
    const std::lock_guard lock(g_io.lock);
    if (!g_io.queue_live) return 0;
    node = PopQueueFront(&g_io.queue);
  }
  if (node == nullptr) return 0;
  int result = 0;
  const rtp_session_db_t* e = t.find_locked(node->key);
  if (e != nullptr && e->in_use && node->len > 0 && node->data != nullptr) {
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
  const std::lock_guard lock(g_io.lock);
  return g_io.queue_live ? IsQueueEmpty(&g_io.queue) : 1;
}

void RecvQueue_Empty() {
  const std::lock_guard lock(g_io.lock);
  if (g_io.queue_live) ClearQueue(&g_io.queue);
}

void RecvQueue_Clear() { RecvQueue_Empty(); }

int RecvQueue_GetPopCount() {
  const std::lock_guard lock(g_io.lock);
  return g_io.queue_live ? GetQueuePopCount(&g_io.queue) : 0;
}

void media_AMR_modeset_check(const std::uint8_t* frame) {
  if (frame == nullptr) return;
  const int mode = kv::media::amr_mode_of_header(frame[0]);
  if (mode >= 0) g_io.send_mode.store(mode);
}

void media_AMR_modeset_set(int mode) {
  if (mode >= 0 && mode <= 7) g_io.recv_mode.store(mode);
}

int media_AMR_send_mode() { return g_io.send_mode.load(); }

int media_AMR_recv_mode() { return g_io.recv_mode.load(); }

namespace kv::media {

void rtp_amr_recv(int key, const Received& received) {
  std::vector<std::uint8_t> frames;
  if (amr_unpack(received.payload, received.mode, frames) == 0) return;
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
  const std::lock_guard lock(g_io.lock);
  if (g_io.queue_live) {
    PushQueueBack(&g_io.queue, node);
  } else {
    FreeQueueNode(node);
  }
}

void recv_queue_open() {
  const std::lock_guard lock(g_io.lock);
  g_io.queue_live = InitQueue(&g_io.queue) == 1;
}

void recv_queue_close() {
  const std::lock_guard lock(g_io.lock);
  g_io.queue_live = false;
  DestroyQueue(&g_io.queue);
  g_io.queue = {};
}

}  // namespace kv::media
