// AMR-NB frames and their PCM straight from opencore, on the test's own encoder and
// decoder instances, so what the engine plays can be compared with an outside decode.
#pragma once

#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace kv::test {

using Frame = std::vector<std::uint8_t>;

inline std::vector<Frame> amr_encode(const std::vector<std::int16_t>& pcm, int mode) {
  void* enc = Encoder_Interface_init(0);
  std::vector<Frame> frames;
  for (std::size_t at = 0; at + 160 <= pcm.size(); at += 160) {
    Frame f(64);
    const int n =
        Encoder_Interface_Encode(enc, static_cast<Mode>(mode), pcm.data() + at, f.data(), 0);
    f.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    frames.push_back(f);
  }
  Encoder_Interface_exit(enc);
  return frames;
}

// 16-bit little-endian PCM of the frames, decoded in order by a fresh decoder.
inline std::vector<std::uint8_t> amr_decode(const std::vector<Frame>& frames) {
  void* dec = Decoder_Interface_init();
  std::vector<std::uint8_t> out;
  for (const Frame& f : frames) {
    std::int16_t samples[160];
    Decoder_Interface_Decode(dec, f.data(), samples, 0);
    for (std::int16_t s : samples) {
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) & 0xFF));
      out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(s) >> 8));
    }
  }
  Decoder_Interface_exit(dec);
  return out;
}

// Concatenated storage frames, as one queued packet holds them.
inline std::vector<std::uint8_t> amr_packet(const std::vector<Frame>& frames, std::size_t first,
                                            std::size_t count) {
  std::vector<std::uint8_t> p;
  for (std::size_t i = first; i < first + count && i < frames.size(); ++i) {
    p.insert(p.end(), frames[i].begin(), frames[i].end());
  }
  return p;
}

// A voice-like test signal: a gliding tone with overtones, rising and falling in level.
inline std::vector<std::int16_t> test_tone(std::size_t samples) {
  std::vector<std::int16_t> pcm(samples);
  double phase = 0;
  for (std::size_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / 8000;
    phase += 2 * M_PI * (180 + 120 * std::sin(2 * M_PI * 0.7 * t)) / 8000;
    const double level = 6000 * (0.6 + 0.4 * std::sin(2 * M_PI * 2.5 * t));
    pcm[i] = static_cast<std::int16_t>(
        level * (std::sin(phase) + 0.5 * std::sin(2 * phase) + 0.25 * std::sin(3 * phase)));
  }
  return pcm;
}

}  // namespace kv::test
