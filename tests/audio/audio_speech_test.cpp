// Real speech through capture: espeak-ng's sentence is what the wave-in device records,
// the recorder encodes and sends it, and ffmpeg's own AMR-NB decoder plays the frames
// back with speech where the sentence was spoken and quiet around it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "audio_fake_media.h"
#include "foundation/clock.h"
#include "media/audio/audio_codec.h"
#include "media/audio/audio_recorder.h"
#include "platform/audio/wave_memory.h"
#include "support/media_speech.h"

namespace {

namespace fs = std::filesystem;

std::chrono::nanoseconds fast(std::chrono::nanoseconds d) { return kv::clock::scaled(d); }

TEST(CapturedSpeech, FfmpegDecodesTheSentFramesToTheSpokenSentence) {
  ASSERT_TRUE(kv::test::speech_tools_present());
  const auto pcm = kv::test::speech_8k("the floor is yours, speak now", 0.5);
  ASSERT_GT(pcm.size(), 16000u);
  const fs::path dir = fs::temp_directory_path() / ("kv-captured-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  kv::clock::set_time_scale(10);
  auto& media = kv::test::FakeMedia::get();
  media.install();
  ASSERT_NE(audio_codec_encoder_init(), nullptr);
  kv::wave::MemoryBackend backend({}, {{}}, fast);
  backend.set_capture_source(pcm);
  kv::wave::set_backend(&backend);
  const std::size_t frames = pcm.size() / 160;
  audio_recorder_wavein_start();
  const bool all = media.wait([&] { return media.sent().size() >= frames; });
  audio_recorder_wavein_stop();
  kv::wave::set_backend(nullptr);
  audio_codec_encoder_exit();
  media.uninstall();
  kv::clock::set_time_scale(1);
  ASSERT_TRUE(all);

  auto sent = media.sent();
  sent.resize(frames);
  const auto decoded = kv::test::ffmpeg_decode_amr(sent, dir.string());
  fs::remove_all(dir);
  EXPECT_EQ(decoded.size(), frames * 160);
  const auto m = kv::test::match_speech(pcm, decoded);
  EXPECT_TRUE(m.good()) << m.loud_matched << " of " << m.loud << " loud frames, " << m.quiet_matched
                        << " of " << m.quiet << " quiet frames matched";
}

}  // namespace
