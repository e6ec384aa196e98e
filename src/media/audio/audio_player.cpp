#include "media/audio/audio_player.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "media/audio/audio_codec.h"
#include "media/audio/audio_manager.h"
#include "media/audio/audio_media_link.h"

namespace {

std::mutex g_pull_lock;
kv::audio::PcmBacklog g_pull;

void notify(int code, int argument) {
  const auto callbacks = audio_manager_get_callbacks();
  if (callbacks.action != nullptr) callbacks.action(code, argument);
}

}  // namespace

void audio_player_start() { notify(AUDIO_ACTION_PLAYER_START, 0); }

void audio_player_stop(int recorder_next) { notify(AUDIO_ACTION_PLAYER_STOP, recorder_next); }

void audio_player_data(std::uint8_t* buffer, int* length) {
  if (length == nullptr) return;
  const int capacity = *length;
  *length = 0;
  if (buffer == nullptr || capacity <= 0) return;
  std::memset(buffer, 0, static_cast<std::size_t>(std::min(capacity, kv::audio::kPlayerDataClear)));
  const std::lock_guard lock(g_pull_lock);
  if (g_pull.empty() && !g_pull.refill()) return;
  *length = static_cast<int>(g_pull.take(buffer, static_cast<std::size_t>(capacity)));
}

namespace kv::audio {

std::vector<std::uint8_t> decode_packet(const std::uint8_t* frames, int length) {
  if (frames == nullptr || length <= 0) return {};
  const int size = amr_frame_size(amr_header_mode(frames[0]));
  if (size == 0 || length < size) return {};
  std::vector<std::uint8_t> pcm(static_cast<std::size_t>(length / size * kPcmBytesPerFrame));
  int n = static_cast<int>(pcm.size());
  if (audio_codec_decode(frames, &length, pcm.data(), &n) != 0 || n <= 0) return {};
  pcm.resize(static_cast<std::size_t>(n));
  return pcm;
}

bool PcmBacklog::refill() {
  if (!empty()) return true;
  clear();
  std::uint8_t* raw = nullptr;
  const int n = media_recv_get(&raw);
  const std::unique_ptr<std::uint8_t, decltype(&std::free)> packet(raw, &std::free);
  if (n <= 0 || raw == nullptr) return false;
  pcm_ = decode_packet(raw, n);
  return true;
}

std::size_t PcmBacklog::take(std::uint8_t* out, std::size_t max) {
  const std::size_t n = std::min(max & ~std::size_t{1}, pcm_.size() - std::min(at_, pcm_.size()));
  if (n > 0) std::memcpy(out, pcm_.data() + at_, n);
  at_ += n;
  return n;
}

void PcmBacklog::clear() {
  pcm_.clear();
  at_ = 0;
}

}  // namespace kv::audio
