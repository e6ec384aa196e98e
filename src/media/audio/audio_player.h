// Playback beside the wave-out player: the notifications of player start and stop to
// the layer above, the pull call through which a user interface takes decoded PCM
// itself, and the decoding both players share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

// action (1, 0) and (2, recorder_next) of the audio state machine's callbacks.
void audio_player_start();
void audio_player_stop(int recorder_next);

// Export service_audio_player_data: *length holds the buffer's capacity on entry (the
// export's buffer holds at least 3200 bytes, the first 3200 cleared here) and the PCM
// bytes written on return; 0 when nothing is queued. A packet larger than the capacity
// is handed out over the following calls.
void audio_player_data(std::uint8_t* buffer, int* length);

namespace kv::audio {

inline constexpr int kPlayerDataClear = 3200;

// Decoded PCM not yet handed on: one received packet at a time.
class PcmBacklog {
 public:
  // When empty, takes one packet from the receive queue and decodes it; false when
  // nothing was queued. A packet that does not decode leaves the backlog empty.
  bool refill();
  // Moves up to `max` bytes (whole samples) into `out`; the count moved.
  std::size_t take(std::uint8_t* out, std::size_t max);
  bool empty() const { return at_ >= pcm_.size(); }
  void clear();

 private:
  std::vector<std::uint8_t> pcm_;
  std::size_t at_ = 0;
};

// Decodes one packet's storage frames into 16-bit PCM; empty when they do not decode.
std::vector<std::uint8_t> decode_packet(const std::uint8_t* frames, int length);

}  // namespace kv::audio
