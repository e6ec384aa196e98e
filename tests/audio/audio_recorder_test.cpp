// Capture over the memory backend and the push call, with the test as the media layer
// (it logs every frame sent and where markers fall) and, for the paths that post to the
// state machine, as the layer above that opens and closes the devices.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "amr_reference.h"
#include "audio_fake_media.h"
#include "foundation/clock.h"
#include "media/audio/audio_codec.h"
#include "media/audio/audio_manager.h"
#include "media/audio/audio_recorder.h"
#include "platform/audio/wave_memory.h"

namespace {

using namespace std::chrono_literals;

constexpr unsigned kScale = 20;

std::chrono::nanoseconds fast(std::chrono::nanoseconds d) { return kv::clock::scaled(d); }

kv::test::FakeMedia& media() { return kv::test::FakeMedia::get(); }

// Ends capture before the backend it runs on goes, however the test leaves.
struct StopCapture {
  ~StopCapture() { audio_recorder_wavein_stop(); }
};

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::clock::set_time_scale(kScale);
    media().install();
    ASSERT_NE(audio_codec_encoder_init(), nullptr);
  }
  void TearDown() override {
    audio_recorder_wavein_stop();
    kv::wave::set_backend(nullptr);
    audio_codec_encoder_exit();
    media().uninstall();
    kv::clock::set_time_scale(1);
  }
  static bool wait_sent(std::size_t frames) {
    return media().wait([frames] { return media().sent().size() >= frames; });
  }
};

TEST_F(RecorderTest, CapturesFromTheFirstDeviceThatTakesTheFormatInModeSeven) {
  kv::wave::MemoryBackend backend({}, {{true, false, 0}, {}, {}}, fast);
  backend.set_capture_source(kv::test::test_tone(160 * 40));
  kv::wave::set_backend(&backend);
  const StopCapture stop;
  audio_recorder_wavein_start();
  EXPECT_EQ(audio_recorder_wavein_is_running(), 1);
  audio_recorder_wavein_start();  // already running: nothing
  ASSERT_TRUE(wait_sent(30));
  audio_recorder_wavein_stop();
  EXPECT_EQ(audio_recorder_wavein_is_running(), 0);
  const auto counts = backend.counts();
  EXPECT_EQ(counts.in_opens, 1);
  EXPECT_EQ(counts.in_device, 1);
  EXPECT_EQ(counts.in_closes, 1);
  const auto sent = media().sent();
  for (const auto& f : sent) {
    ASSERT_EQ(f.size(), 32u);
    ASSERT_EQ(f[0], 0x3C);
  }
  // The frames are what opencore makes of the source, frame by frame in order.
  const auto expected = kv::test::amr_encode(kv::test::test_tone(160 * 30), 7);
  EXPECT_EQ(std::vector<kv::test::Frame>(sent.begin(), sent.begin() + 30), expected);
  EXPECT_EQ(media().markers(), (std::vector<std::size_t>{0}));
  EXPECT_EQ(media().flushes(), 1);
}

TEST_F(RecorderTest, EachRunMarksItsFirstFrameAndAStopTwiceClosesOnce) {
  kv::wave::MemoryBackend backend({}, {{false, false, 1}}, fast);
  kv::wave::set_backend(&backend);
  const StopCapture stop;
  audio_recorder_wavein_start();
  ASSERT_TRUE(wait_sent(5));
  audio_recorder_wavein_stop();
  audio_recorder_wavein_stop();
  EXPECT_EQ(backend.counts().in_closes, 1);
  const std::size_t first_run = media().sent().size();
  audio_recorder_wavein_start();
  ASSERT_TRUE(wait_sent(first_run + 5));
  audio_recorder_wavein_stop();
  EXPECT_EQ(media().markers(), (std::vector<std::size_t>{0, first_run}));
  EXPECT_EQ(media().flushes(), 2);
  EXPECT_EQ(backend.counts().in_opens, 2);
  EXPECT_EQ(backend.counts().in_closes, 2);
}

TEST_F(RecorderTest, PushCallSendsOneModeOneFrameOfAWholeFrameOnly) {
  const auto pcm = kv::test::test_tone(320);
  struct Case {
    int length;
    std::size_t sent;
  } cases[] = {{0, 0}, {-5, 0}, {319, 0}, {320, 1}, {640, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    media().install();
    EXPECT_EQ(audio_recorder_data(pcm.data(), c.length), 0);
    const auto sent = media().sent();
    ASSERT_EQ(sent.size(), c.sent);
    if (c.sent == 1) {
      EXPECT_EQ(sent[0].size(), 14u);
      EXPECT_EQ(sent[0][0], 0x0C);
    }
    EXPECT_TRUE(media().markers().empty());
  }
  EXPECT_EQ(audio_recorder_data(nullptr, 320), 0);
}

// The layer above as the test plays it: opens capture on action 3, closes it on 4,
// confirms both.
struct Above {
  static inline std::mutex lock;
  static inline std::condition_variable cv;
  static inline std::vector<std::string> log;

  static void action(int code, int argument) {
    if (code == AUDIO_ACTION_RECORDER_START) audio_recorder_wavein_start();
    if (code == AUDIO_ACTION_RECORDER_STOP) audio_recorder_wavein_stop();
    add("action " + std::to_string(code) + " " + std::to_string(argument));
    audio_manager_set_complete();
  }
  static void talk(int is_timeout) { add("talk " + std::to_string(is_timeout)); }
  static void add(std::string e) {
    {
      const std::lock_guard g(lock);
      log.push_back(std::move(e));
    }
    cv.notify_all();
  }
  static bool wait_count(std::size_t n) {
    std::unique_lock g(lock);
    return cv.wait_for(g, 20s, [n] { return log.size() >= n; });
  }
  static std::vector<std::string> get() {
    const std::lock_guard g(lock);
    return log;
  }
};

TEST_F(RecorderTest, NoDeviceEndsTheCaptureAndPostsRecorderStopAndALaterStartRetries) {
  kv::wave::MemoryBackend none({}, {{false, true, 0}, {true, false, 0}}, fast);
  kv::wave::set_backend(&none);
  audio_manager_set_action_cb(Above::action);
  audio_manager_set_talk_release_cb(Above::talk);
  audio_manager_recorder_timeout_reset();
  audio_manager_start();
  audio_manager_recorder_start();
  ASSERT_TRUE(Above::wait_count(3));
  EXPECT_EQ(Above::get(), (std::vector<std::string>{"action 3 0", "action 4 0", "talk 0"}));
  EXPECT_EQ(audio_recorder_wavein_is_running(), 0);
  EXPECT_EQ(none.counts().in_opens, 0);
  EXPECT_EQ(media().flushes(), 1);

  kv::wave::MemoryBackend backend({}, {{}}, fast);
  kv::wave::set_backend(&backend);
  const StopCapture stop;
  audio_manager_recorder_start();
  ASSERT_TRUE(wait_sent(5));
  EXPECT_EQ(audio_recorder_wavein_is_running(), 1);
  audio_manager_recorder_stop();
  ASSERT_TRUE(Above::wait_count(6));
  audio_manager_shutdown();
  audio_manager_set_action_cb(nullptr);
  audio_manager_set_talk_release_cb(nullptr);
  EXPECT_EQ(backend.counts().in_closes, 1);
  EXPECT_EQ(audio_recorder_wavein_is_running(), 0);
}

}  // namespace
