// The wave-out player and the pull call over the memory backend (and once over ALSA
// into a file), fed from a receive queue the test fills with opencore's own frames and
// compared with opencore's own decode of them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "alsa_test_config.h"
#include "amr_reference.h"
#include "audio_fake_media.h"
#include "foundation/clock.h"
#include "media/audio/audio_codec.h"
#include "media/audio/audio_player.h"
#include "media/audio/audio_player_wm.h"
#include "platform/audio/wave_alsa.h"
#include "platform/audio/wave_memory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::test::Frame;

constexpr unsigned kScale = 20;

std::chrono::nanoseconds fast(std::chrono::nanoseconds d) { return kv::clock::scaled(d); }
// A device ahead of the clock: what is queued has played before the player's wait ends.
std::chrono::nanoseconds ahead(std::chrono::nanoseconds d) { return kv::clock::scaled(d) / 4; }
// A device far slower than real time: its buffers outlast any wait of the player.
std::chrono::nanoseconds slow(std::chrono::nanoseconds d) { return d * 50; }

kv::test::FakeMedia& media() { return kv::test::FakeMedia::get(); }

// Ends the player before the backend it plays on goes, however the test leaves.
struct JoinPlayer {
  ~JoinPlayer() { audio_player_wm_join(); }
};

class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::clock::set_time_scale(kScale);
    media().install();
    ASSERT_NE(audio_codec_decoder_init(), nullptr);
    audio_player_wm_set_mute(0);
  }
  void TearDown() override {
    audio_player_wm_join();
    audio_player_wm_set_mute(0);
    kv::wave::set_backend(nullptr);
    audio_codec_decoder_exit();
    media().uninstall();
    kv::clock::set_time_scale(1);
  }
  // Queues the frames as packets of `per_packet`.
  static void queue(const std::vector<Frame>& frames, std::size_t per_packet) {
    for (std::size_t at = 0; at < frames.size(); at += per_packet) {
      media().push(kv::test::amr_packet(frames, at, per_packet));
    }
  }
  static std::vector<Frame> frames(std::size_t count, int mode) {
    return kv::test::amr_encode(kv::test::test_tone(160 * count), mode);
  }
};

TEST_F(PlayerTest, PacketsPlayAsOpencoreDecodesThem) {
  struct Case {
    const char* name;
    std::size_t frames;
    int mode;
    std::size_t per_packet;
    std::vector<std::size_t> buffers;  // bytes per played buffer
  } cases[] = {
      {"four mode-1 frames in one buffer", 4, 1, 4, {1280}},
      {"fifteen frames across both buffers", 15, 1, 15, {3200, 1600}},
      {"two seconds of mode-7 packets", 100, 7, 4, std::vector<std::size_t>(25, 1280)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(audio_codec_decoder_init(), nullptr);
    kv::wave::MemoryBackend backend({{}}, {}, fast);
    kv::wave::set_backend(&backend);
    const JoinPlayer join_backend;
    const auto f = frames(c.frames, c.mode);
    queue(f, c.per_packet);
    audio_player_wm_start();
    const auto expected = kv::test::amr_decode(f);
    // Ended only once the device is done: on a loaded machine its last buffer may end
    // later than its length, and the player would then rightly cut it short.
    ASSERT_TRUE(backend.wait_played_out(expected.size(), 20s));
    audio_player_wm_join();
    std::vector<std::size_t> sizes;
    for (const auto& p : backend.played()) sizes.push_back(p.pcm.size());
    EXPECT_EQ(sizes, c.buffers);
    EXPECT_EQ(backend.played_pcm(), expected);
    EXPECT_EQ(backend.counts().out_opens, 1);
    EXPECT_EQ(backend.counts().out_closes, 1);
    EXPECT_EQ(backend.counts().out_resets, 0);
  }
}

TEST_F(PlayerTest, MutedPacketsAreTakenAtTheirPaceAndNotPlayed) {
  kv::wave::MemoryBackend backend({{}}, {}, fast);
  kv::wave::set_backend(&backend);
  const JoinPlayer join_backend;
  audio_player_wm_set_mute(1);
  // 25 packets of 80 ms: two seconds of audio.
  queue(frames(100, 1), 4);
  const auto start = std::chrono::steady_clock::now();
  audio_player_wm_start();
  ASSERT_TRUE(media().wait([] { return media().queued() == 0; }));
  // All but the last two buffers' worth must have been paced out.
  EXPECT_GE(std::chrono::steady_clock::now() - start, kv::clock::scaled(1800ms));
  audio_player_wm_join();
  EXPECT_TRUE(backend.played().empty());
}

TEST_F(PlayerTest, StartTwiceRunsOneThreadAndAFailedOpenCanBeRetried) {
  kv::wave::MemoryBackend refusing({{false, true, 0}}, {}, fast);
  kv::wave::set_backend(&refusing);
  const JoinPlayer join_refusing;
  audio_player_wm_start();
  audio_player_wm_join();
  EXPECT_EQ(audio_player_wm_is_running(), 0);
  EXPECT_EQ(refusing.counts().out_opens, 0);

  kv::wave::MemoryBackend backend({{}}, {}, fast);
  kv::wave::set_backend(&backend);
  const JoinPlayer join_backend;
  audio_player_wm_start();
  audio_player_wm_start();
  EXPECT_EQ(audio_player_wm_is_running(), 1);
  queue(frames(4, 1), 4);
  ASSERT_TRUE(backend.wait_played(1280, 20s));
  audio_player_wm_join();
  EXPECT_EQ(backend.counts().out_opens, 1);
  EXPECT_EQ(audio_player_wm_is_running(), 0);
}

TEST_F(PlayerTest, CloseWaitsAtMostTheQueuedAudioThenDropsIt) {
  struct Case {
    const char* name;
    kv::wave::WavePace pace;
    int refused_closes;
    int resets;
  } cases[] = {
      {"device keeps time: the audio plays out", ahead, 0, 0},
      {"device far behind: dropped after the audio's length", slow, 0, 1},
      {"close refused twice, then taken", ahead, 2, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::wave::MemoryBackend backend({{false, false, c.refused_closes}}, {}, c.pace);
    kv::wave::set_backend(&backend);
    const JoinPlayer join_backend;
    queue(frames(20, 1), 10);
    audio_player_wm_start();
    ASSERT_TRUE(media().wait([] { return media().queued() == 0; }));
    ASSERT_TRUE(backend.wait_played(3200, 20s));
    const auto start = std::chrono::steady_clock::now();
    audio_player_wm_join();
    // The slow device would need 20 s for what is queued.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(backend.counts().out_resets, c.resets);
    EXPECT_EQ(backend.counts().out_closes, 1);
    EXPECT_EQ(audio_player_wm_is_running(), 0);
  }
}

TEST_F(PlayerTest, VolumeHelpersActOnTheOpenDevice) {
  EXPECT_EQ(audio_player_wm_volume_save(), -1);
  kv::wave::MemoryBackend backend({{}}, {}, fast);
  kv::wave::set_backend(&backend);
  const JoinPlayer join_backend;
  audio_player_wm_start();
  queue(frames(4, 1), 4);
  ASSERT_TRUE(backend.wait_played(1280, 20s));
  EXPECT_EQ(audio_player_wm_volume_save(), 0);
  EXPECT_EQ(audio_player_wm_saved_volume(), 0xFFFFFFFFu);
  EXPECT_EQ(audio_player_wm_volume_zero(), 0);
  queue(frames(4, 1), 4);
  ASSERT_TRUE(backend.wait_played(2560, 20s));
  EXPECT_EQ(backend.played().back().volume, 0u);
  EXPECT_EQ(audio_player_wm_volume_restore(), 0);
  queue(frames(4, 1), 4);
  ASSERT_TRUE(backend.wait_played(3840, 20s));
  audio_player_wm_join();
  EXPECT_EQ(backend.played().back().volume, 0xFFFFFFFFu);
}

TEST_F(PlayerTest, PullCallHandsOutWhatFitsAndKeepsTheRest) {
  const auto f = frames(15, 1);
  const auto pcm = kv::test::amr_decode(f);
  ASSERT_EQ(pcm.size(), 4800u);
  struct Case {
    const char* name;
    int capacity;
    std::vector<int> lengths;  // of successive calls
  } cases[] = {
      {"export capacity", 3200, {3200, 1600, 0}},
      {"room for two frames", 640, {640, 640, 640, 640, 640, 640, 640, 320, 0}},
      {"room for everything", 8000, {4800, 0}},
      {"no room", 0, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(audio_codec_decoder_init(), nullptr);
    media().install();
    media().push(kv::test::amr_packet(f, 0, 15));
    std::vector<std::uint8_t> got;
    for (int expected : c.lengths) {
      std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::max(c.capacity, 3200)), 0xEE);
      int length = c.capacity;
      audio_player_data(buffer.data(), &length);
      EXPECT_EQ(length, expected);
      got.insert(got.end(), buffer.begin(), buffer.begin() + length);
      for (std::size_t i = static_cast<std::size_t>(length);
           i < static_cast<std::size_t>(std::min(c.capacity, 3200)); ++i) {
        ASSERT_EQ(buffer[i], 0) << "byte " << i << " not cleared";
      }
    }
    if (c.capacity > 0) {
      EXPECT_EQ(got, pcm);
    }
  }
}

class AlsaPlayerTest : public PlayerTest {
 protected:
  static void SetUpTestSuite() { dir_ = kv::test::install_alsa_test_config("alsa-player"); }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static fs::path dir_;
};
fs::path AlsaPlayerTest::dir_;

TEST_F(AlsaPlayerTest, PlaysDecodedSpeechIntoTheConfiguredDevice) {
  kv::wave::AlsaBackend backend({{"kvplay"}, {}, 100000});
  kv::wave::set_backend(&backend);
  const JoinPlayer join_backend;
  const auto f = frames(40, 7);
  queue(f, 4);
  audio_player_wm_start();
  ASSERT_TRUE(media().wait([] { return media().queued() == 0; }));
  audio_player_wm_join();
  std::ifstream in(dir_ / "out.raw", std::ios::binary);
  const std::vector<std::uint8_t> written{std::istreambuf_iterator<char>(in), {}};
  EXPECT_EQ(written, kv::test::amr_decode(f));
}

}  // namespace
