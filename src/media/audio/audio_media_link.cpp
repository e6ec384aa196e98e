#include "media/audio/audio_media_link.h"

#include <mutex>

namespace {

std::mutex g_lock;
audio_media_ops g_ops{};

audio_media_ops ops() {
  const std::lock_guard lock(g_lock);
  return g_ops;
}

}  // namespace

void audio_set_media_ops(const audio_media_ops* table) {
  const std::lock_guard lock(g_lock);
  g_ops = table != nullptr ? *table : audio_media_ops{};
}

namespace kv::audio {

int media_recv_get(std::uint8_t** buffer) {
  if (buffer == nullptr) return 0;
  *buffer = nullptr;
  const auto o = ops();
  return o.recv_get != nullptr ? o.recv_get(buffer) : 0;
}

bool media_recv_is_empty() {
  const auto o = ops();
  return o.recv_is_empty == nullptr || o.recv_is_empty() != 0;
}

void media_recv_empty() {
  const auto o = ops();
  if (o.recv_empty != nullptr) o.recv_empty();
}

int media_amr_send(const std::uint8_t* frame, int length, int flush) {
  const auto o = ops();
  return o.amr_send != nullptr ? o.amr_send(frame, length, flush) : 0;
}

void media_amr_set_marker(int flag) {
  const auto o = ops();
  if (o.amr_set_marker != nullptr) o.amr_set_marker(flag);
}

int media_send_request(int sip_index) {
  const auto o = ops();
  return o.send_request != nullptr ? o.send_request(sip_index) : 0;
}

}  // namespace kv::audio
