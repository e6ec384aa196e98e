#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "media/audio/audio_codec.h"
#include "support/amr_storage.h"

namespace {

class AudioCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(audio_codec_encoder_init(), nullptr);
    ASSERT_NE(audio_codec_decoder_init(), nullptr);
  }
  void TearDown() override {
    audio_codec_encoder_exit();
    audio_codec_decoder_exit();
  }
};

std::vector<std::int16_t> tone(int frames, double hz, double amplitude) {
  std::vector<std::int16_t> pcm(static_cast<std::size_t>(frames) * 160);
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    pcm[i] =
        static_cast<std::int16_t>(amplitude * std::sin(2 * std::numbers::pi * hz * i / 8000.0));
  }
  return pcm;
}

std::vector<std::uint8_t> encode_run(int mode, const std::vector<std::int16_t>& pcm) {
  std::vector<std::uint8_t> run;
  for (std::size_t at = 0; at + 160 <= pcm.size(); at += 160) {
    std::uint8_t frame[32];
    int len = sizeof frame;
    EXPECT_GT(audio_codec_encode(mode, pcm.data() + at, 160, frame, &len), 0);
    run.insert(run.end(), frame, frame + len);
  }
  return run;
}

TEST_F(AudioCodecTest, EncodesOneStorageFramePerModeWithItsHeader) {
  const auto pcm = tone(1, 440, 8000);
  for (int mode = 0; mode <= 7; ++mode) {
    SCOPED_TRACE(mode);
    std::uint8_t frame[32] = {};
    int len = sizeof frame;
    const int result = audio_codec_encode(mode, pcm.data(), 0, frame, &len);
    EXPECT_EQ(result, kv::test::kAmrStorageBytes[mode]);
    EXPECT_EQ(kv::audio::amr_frame_size(mode), kv::test::kAmrStorageBytes[mode]);
    EXPECT_EQ(len, result);
    EXPECT_EQ(frame[0], kv::test::amr_storage_header(mode));
  }
  std::uint8_t frame[32];
  int len = sizeof frame;
  EXPECT_EQ(audio_codec_encode(7, pcm.data(), 0, frame, &len), 32);
  EXPECT_EQ(frame[0], 0x3C);
  EXPECT_EQ(audio_codec_encode(1, pcm.data(), 0, frame, &len), 14);
  EXPECT_EQ(frame[0], 0x0C);
}

TEST_F(AudioCodecTest, EncodeRefusesBadModesAndSmallBuffers) {
  const auto pcm = tone(1, 440, 8000);
  struct Case {
    const char* name;
    int mode;
    int capacity;
  } cases[] = {
      {"mode 8 (comfort noise)", 8, 32}, {"negative mode", -1, 32}, {"capacity 31", 7, 31}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint8_t frame[32];
    int len = c.capacity;
    EXPECT_EQ(audio_codec_encode(c.mode, pcm.data(), 0, frame, &len), -1);
    EXPECT_EQ(len, 0);
  }
}

TEST_F(AudioCodecTest, DecodeRunsOfStorageFrames) {
  const auto mode1 = encode_run(1, tone(4, 440, 8000));  // 4 x 14 bytes
  ASSERT_EQ(mode1.size(), 56u);
  std::vector<std::uint8_t> twenty(mode1.begin(), mode1.begin() + 20);
  std::vector<std::uint8_t> mixed = mode1;
  mixed[28] = kv::test::amr_storage_header(7);  // third frame claims another mode
  std::vector<std::uint8_t> mode8 = mode1;
  mode8[0] = 0x44;
  struct Case {
    const char* name;
    std::vector<std::uint8_t> input;
    int capacity;
    int result;
    int out_len;
  } cases[] = {
      {"four mode-1 frames", mode1, 1280, 0, 1280},
      {"one frame and 6 stray bytes", twenty, 1280, 0, 320},
      {"mode 8 first byte", mode8, 1280, -1, 0},
      {"10 bytes: no whole frame", {mode1.begin(), mode1.begin() + 10}, 1280, -1, 0},
      {"a later frame of another mode", mixed, 1280, -1, 0},
      {"output too small for every frame", mode1, 960, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> out(2000, 0xAA);
    int count = static_cast<int>(c.input.size());
    int out_len = c.capacity;
    EXPECT_EQ(audio_codec_decode(c.input.data(), &count, out.data(), &out_len), c.result);
    EXPECT_EQ(out_len, c.out_len);
    EXPECT_EQ(out[static_cast<std::size_t>(c.capacity)], 0xAA) << "wrote past the capacity";
  }
}

TEST_F(AudioCodecTest, DecodedAudioHasEnergyWhereTheInputHadIt) {
  auto pcm = tone(50, 440, 8000);
  std::fill(pcm.begin() + 25 * 160, pcm.end(), 0);  // tone, then silence
  const auto run = encode_run(7, pcm);
  std::vector<std::uint8_t> out(pcm.size() * 2);
  int count = static_cast<int>(run.size());
  int out_len = static_cast<int>(out.size());
  ASSERT_EQ(audio_codec_decode(run.data(), &count, out.data(), &out_len), 0);
  ASSERT_EQ(out_len, static_cast<int>(out.size()));
  auto energy = [&](int from_frame, int to_frame) {
    double sum = 0;
    for (int i = from_frame * 160; i < to_frame * 160; ++i) {
      const auto sample = static_cast<std::int16_t>(out[2 * i] | (out[2 * i + 1] << 8));
      sum += double(sample) * sample;
    }
    return sum;
  };
  double tone_energy = 0;
  for (int i = 5 * 160; i < 25 * 160; ++i) tone_energy += double(pcm[i]) * pcm[i];
  EXPECT_GT(energy(5, 25), tone_energy * 0.25);
  EXPECT_LT(energy(30, 50), energy(5, 25) / 1000);
}

TEST(AudioCodecLifeTest, NothingWorksWithoutInstances) {
  audio_codec_encoder_exit();
  audio_codec_decoder_exit();
  std::int16_t pcm[160] = {};
  std::uint8_t frame[32];
  int len = sizeof frame;
  EXPECT_EQ(audio_codec_encode(1, pcm, 160, frame, &len), -1);
  std::uint8_t in[14] = {0x0C};
  int count = sizeof in;
  std::uint8_t out[320];
  int out_len = sizeof out;
  EXPECT_EQ(audio_codec_decode(in, &count, out, &out_len), -1);
  EXPECT_EQ(out_len, 0);
  EXPECT_EQ(Decode_Ex(nullptr, in, sizeof in, out, sizeof out, &out_len, 0), -1);
}

}  // namespace
