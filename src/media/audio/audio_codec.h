// The engine's one AMR-NB decoder and one AMR-NB encoder, converting between 16-bit
// PCM frames (160 samples, 320 bytes little-endian, 8 kHz) and AMR storage frames
// (a header byte (mode << 3) | 0x04, then the speech bytes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "media/audio/amr_frame.h"

namespace kv::audio {

inline constexpr int kPcmSamplesPerFrame = 160;
inline constexpr int kPcmBytesPerFrame = 320;

}  // namespace kv::audio

// Each returns the instance it created; a second init replaces the first.
void* audio_codec_decoder_init();
void audio_codec_decoder_exit();
void* audio_codec_encoder_init();
void audio_codec_encoder_exit();

// Encodes 160 samples at `mode` (0 to 7) into one storage frame. `out_len` holds the
// capacity of `out` on entry (at least 32) and the frame length on return. The result
// is the frame length, or -1 (out length 0) for a bad mode, buffer or missing encoder.
int audio_codec_encode(int mode, const std::int16_t* pcm, int pcm_len_ignored, std::uint8_t* out,
                       int* out_len);

// Decodes a run of storage frames with the engine's decoder (no bad-frame indication).
// `out_len` holds the capacity of `out` on entry and the PCM byte count on return.
int audio_codec_decode(const std::uint8_t* frames, const int* byte_count, std::uint8_t* out,
                       int* out_len);

// Decodes every whole frame of the run `p` (L bytes) into `o`: 0 on success with *n the
// PCM byte count, -1 with *n = 0 when there is no decoder, the first mode is above 7,
// no whole frame fits, a frame's header differs from the first frame's mode, or the
// output capacity cannot take every frame. Bytes beyond the last whole frame are ignored.
int Decode_Ex(void* decoder, const std::uint8_t* p, int L, std::uint8_t* o, int capacity, int* n,
              int bfi);
