#include "media/audio/audio_codec.h"

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include <mutex>

#include "foundation/trace.h"

namespace {

// Each instance serves one caller at a time; the lock makes that hold even when
// playback and capture overlap with the facade's own calls.
struct Codec {
  std::mutex lock;
  void* state = nullptr;
};
Codec g_decoder;
Codec g_encoder;

void write_le(const std::int16_t* samples, std::uint8_t* out) {
  for (int i = 0; i < kv::audio::kPcmSamplesPerFrame; ++i) {
    const auto v = static_cast<std::uint16_t>(samples[i]);
    out[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    out[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
}

int decode_run(void* decoder, const std::uint8_t* p, int L, std::uint8_t* o, int capacity,
               int bfi) {
  using namespace kv::audio;
  if (decoder == nullptr || p == nullptr || o == nullptr || L <= 0) return -1;
  const int mode = amr_header_mode(p[0]);
  const int size = amr_frame_size(mode);
  if (size == 0) return -1;
  const int frames = L / size;
  if (frames <= 0 || capacity < frames * kPcmBytesPerFrame) return -1;
  // The decoder reports nothing about a frame, so every header is checked here.
  for (int i = 0; i < frames; ++i) {
    if (amr_header_mode(p[i * size]) != mode) return -1;
  }
  std::int16_t samples[kPcmSamplesPerFrame];
  for (int i = 0; i < frames; ++i) {
    Decoder_Interface_Decode(decoder, p + i * size, samples, bfi);
    write_le(samples, o + i * kPcmBytesPerFrame);
  }
  return frames * kPcmBytesPerFrame;
}

}  // namespace

void* audio_codec_decoder_init() {
  const std::lock_guard lock(g_decoder.lock);
  if (g_decoder.state != nullptr) Decoder_Interface_exit(g_decoder.state);
  g_decoder.state = Decoder_Interface_init();
  return g_decoder.state;
}

void audio_codec_decoder_exit() {
  const std::lock_guard lock(g_decoder.lock);
  if (g_decoder.state != nullptr) Decoder_Interface_exit(g_decoder.state);
  g_decoder.state = nullptr;
}

void* audio_codec_encoder_init() {
  const std::lock_guard lock(g_encoder.lock);
  if (g_encoder.state != nullptr) Encoder_Interface_exit(g_encoder.state);
  g_encoder.state = Encoder_Interface_init(0);
  return g_encoder.state;
}

void audio_codec_encoder_exit() {
  const std::lock_guard lock(g_encoder.lock);
  if (g_encoder.state != nullptr) Encoder_Interface_exit(g_encoder.state);
  g_encoder.state = nullptr;
}

int audio_codec_encode(int mode, const std::int16_t* pcm, int /*pcm_len_ignored*/,
                       std::uint8_t* out, int* out_len) {
  int result = -1;
  if (out_len != nullptr && pcm != nullptr && out != nullptr && mode >= 0 &&
      mode <= kv::audio::kAmrMaxMode && *out_len >= kv::audio::kAmrMaxFrameBytes) {
    const std::lock_guard lock(g_encoder.lock);
    if (g_encoder.state != nullptr) {
      result = Encoder_Interface_Encode(g_encoder.state, static_cast<Mode>(mode), pcm, out, 0);
    }
  }
  if (out_len != nullptr) *out_len = result > 0 ? result : 0;
  if (result < 0) KV_TRACE("audio_codec_encode: refused mode %d", mode);
  return result;
}

int audio_codec_decode(const std::uint8_t* frames, const int* byte_count, std::uint8_t* out,
                       int* out_len) {
  if (byte_count == nullptr || out_len == nullptr) return -1;
  const std::lock_guard lock(g_decoder.lock);
  return Decode_Ex(g_decoder.state, frames, *byte_count, out, *out_len, out_len, 0);
}

int Decode_Ex(void* decoder, const std::uint8_t* p, int L, std::uint8_t* o, int capacity, int* n,
              int bfi) {
  if (n == nullptr) return -1;
  const int bytes = decode_run(decoder, p, L, o, capacity, bfi);
  *n = bytes > 0 ? bytes : 0;
  return bytes > 0 ? 0 : -1;
}
