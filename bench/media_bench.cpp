// The media path without a network: one second of speech encoded, packed into AMR
// payloads, unpacked and decoded, set against opencore's bare encode and decode of the
// same audio. The "ratio" counter is the path's time over the bare codec's; the label
// says whether the audio was speech or, without espeak-ng and sox, a synthetic buzz.
#include <benchmark/benchmark.h>
#include <opencore-amrnb/interf_dec.h>
#include <opencore-amrnb/interf_enc.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "media/audio/audio_codec.h"
#include "media/media_amr_payload.h"
#include "support/media_speech.h"

namespace {

constexpr int kFramesPerSecond = 50;

// A voiced, syllable-like signal: a 140 Hz buzz with harmonics under a 4 Hz envelope.
std::vector<std::int16_t> buzz() {
  std::vector<std::int16_t> pcm(kFramesPerSecond * 160);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    const double t = i / 8000.0;
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * std::numbers::pi * 140 * h * t) / h;
    v *= 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
    pcm[i] = static_cast<std::int16_t>(6000 * v);
  }
  return pcm;
}

struct Audio {
  std::vector<std::int16_t> pcm;  // one second at 8 kHz
  const char* label;
};

// One second of speech from espeak-ng and sox when both are on the PATH, else the buzz.
const Audio& one_second() {
  static const Audio audio = [] {
    if (kv::test::speech_tools_present()) {
      auto pcm = kv::test::speech_8k("push to talk over cellular networks", 0);
      if (!pcm.empty()) {
        pcm.resize(kFramesPerSecond * 160);  // cut, or padded with silence, to one second
        return Audio{std::move(pcm), "speech (espeak-ng, sox)"};
      }
    }
    return Audio{buzz(), "synthetic buzz: espeak-ng or sox not on the PATH"};
  }();
  return audio;
}

double media_path(const std::vector<std::int16_t>& pcm, int mode) {
  const auto start = std::chrono::steady_clock::now();
  kv::media::AmrPacker packer;
  std::vector<std::uint8_t> frames;
  std::vector<std::uint8_t> out(4 * 320);
  for (std::size_t at = 0; at + 160 <= pcm.size(); at += 160) {
    std::uint8_t frame[32];
    int len = sizeof frame;
    audio_codec_encode(mode, pcm.data() + at, 160, frame, &len);
    const auto payload = packer.add({frame, static_cast<std::size_t>(len)});
    if (payload.empty()) continue;
    frames.clear();
    kv::media::amr_unpack(payload, mode, frames);
    int count = static_cast<int>(frames.size());
    int out_len = static_cast<int>(out.size());
    audio_codec_decode(frames.data(), &count, out.data(), &out_len);
    benchmark::DoNotOptimize(out.data());
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double bare_codec(void* enc, void* dec, const std::vector<std::int16_t>& pcm, int mode) {
  const auto start = std::chrono::steady_clock::now();
  std::int16_t out[160];
  for (std::size_t at = 0; at + 160 <= pcm.size(); at += 160) {
    std::uint8_t frame[32];
    Encoder_Interface_Encode(enc, static_cast<Mode>(mode), pcm.data() + at, frame, 0);
    Decoder_Interface_Decode(dec, frame, out, 0);
    benchmark::DoNotOptimize(out);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_MediaPathOverBareCodec(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const Audio& audio = one_second();
  const auto& pcm = audio.pcm;
  state.SetLabel(audio.label);
  audio_codec_encoder_init();
  audio_codec_decoder_init();
  void* enc = Encoder_Interface_init(0);
  void* dec = Decoder_Interface_init();
  double path = 0;
  double bare = 0;
  for (auto _ : state) {
    path += media_path(pcm, mode);
    bare += bare_codec(enc, dec, pcm, mode);
  }
  state.counters["ratio"] = bare > 0 ? path / bare : 0;
  state.counters["path_ms_per_s"] = 1000 * path / static_cast<double>(state.iterations());
  Encoder_Interface_exit(enc);
  Decoder_Interface_exit(dec);
  audio_codec_encoder_exit();
  audio_codec_decoder_exit();
}
BENCHMARK(BM_MediaPathOverBareCodec)->Arg(1)->Arg(7)->Unit(benchmark::kMillisecond);

}  // namespace
