// The audio state machine on a clock 20 times fast, with the test playing the layer
// above (it confirms each action from the action callback unless told not to) and the
// media layer (a receive queue it fills and drains).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_fake_media.h"
#include "foundation/clock.h"
#include "media/audio/audio_manager.h"

namespace {

using namespace std::chrono_literals;
using Entries = std::vector<std::string>;

constexpr unsigned kScale = 20;
// One 35 ms tick in real time on the fast clock.
constexpr auto kTickReal = std::chrono::microseconds(35000 / kScale);

// What the machine told the layer above and floor control, in order.
struct Log {
  std::mutex lock;
  std::condition_variable cv;
  Entries entries;
  std::atomic<int> unconfirmed_code{-1};  // -1 confirms nothing, 0 everything
  std::atomic<bool> confirm{true};

  void add(std::string e) {
    {
      const std::lock_guard g(lock);
      entries.push_back(std::move(e));
    }
    cv.notify_all();
  }
  Entries get() {
    const std::lock_guard g(lock);
    return entries;
  }
  int count(const std::string& e) {
    const std::lock_guard g(lock);
    return static_cast<int>(std::count(entries.begin(), entries.end(), e));
  }
  bool wait(const std::string& e, int times = 1) {
    std::unique_lock g(lock);
    return cv.wait_for(g, 20s,
                       [&] { return std::count(entries.begin(), entries.end(), e) >= times; });
  }
};
Log g_log;

void on_action(int code, int argument) {
  g_log.add("action " + std::to_string(code) + " " + std::to_string(argument));
  if (g_log.confirm && g_log.unconfirmed_code != code) audio_manager_set_complete();
}
void on_exception() { g_log.add("exception"); }
void on_talk(int is_timeout) { g_log.add("talk " + std::to_string(is_timeout)); }
void on_listen(int is_timeout) { g_log.add("listen " + std::to_string(is_timeout)); }

kv::test::FakeMedia& media() { return kv::test::FakeMedia::get(); }

class AudioManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::clock::set_time_scale(kScale);
    media().install();
    {
      const std::lock_guard g(g_log.lock);
      g_log.entries.clear();
    }
    g_log.confirm = true;
    g_log.unconfirmed_code = -1;
    audio_manager_set_action_cb(on_action);
    audio_manager_set_exception_cb(on_exception);
    audio_manager_set_talk_release_cb(on_talk);
    audio_manager_set_listen_release_cb(on_listen);
    audio_manager_recorder_timeout_reset();
    audio_manager_start();
  }
  void TearDown() override {
    g_log.confirm = true;
    g_log.unconfirmed_code = -1;
    audio_manager_shutdown();
    audio_manager_set_action_cb(nullptr);
    audio_manager_set_exception_cb(nullptr);
    audio_manager_set_talk_release_cb(nullptr);
    audio_manager_set_listen_release_cb(nullptr);
    media().uninstall();
    kv::clock::set_time_scale(1);
  }

  static void play() {
    audio_manager_player_start();
    ASSERT_TRUE(g_log.wait("action 1 0"));
    ASSERT_TRUE(wait_state(AUDIO_STATE_PLAYING));
  }
  static void record() {
    audio_manager_recorder_start();
    ASSERT_TRUE(g_log.wait("action 3 0"));
    ASSERT_TRUE(wait_state(AUDIO_STATE_RECORDING));
  }
  static bool wait_state(int state) {
    for (int i = 0; i < 4000 && audio_manager_get_state() != state; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    return audio_manager_get_state() == state;
  }
  static void fill_queue(int packets) {
    for (int i = 0; i < packets; ++i) media().push({0x0C});
  }
};

TEST_F(AudioManagerTest, UnconfirmedPlayerStartRaisesTheExceptionAndIsNotifiedAgain) {
  g_log.confirm = false;
  const auto start = std::chrono::steady_clock::now();
  audio_manager_player_start();
  ASSERT_TRUE(g_log.wait("action 1 0", 2));
  // The first wait lasts 105 ticks before its exception.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100 * kTickReal);
  EXPECT_GE(g_log.count("exception"), 1);
  EXPECT_EQ(audio_manager_get_state(), AUDIO_STATE_IDLE);
  g_log.confirm = true;
  EXPECT_TRUE(wait_state(AUDIO_STATE_PLAYING));
}

TEST_F(AudioManagerTest, PlaybackWithoutPacketsEndsAfterSixtyTicks) {
  const auto start = std::chrono::steady_clock::now();
  play();
  ASSERT_TRUE(g_log.wait("listen 1"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 59 * kTickReal);
  EXPECT_EQ(g_log.get(), (Entries{"action 1 0", "action 2 0", "listen 1"}));
  EXPECT_EQ(audio_manager_get_state(), AUDIO_STATE_IDLE);
}

TEST_F(AudioManagerTest, TimeOutsCountTicksNotPosts) {
  play();
  // A burst of posts far faster than the ticks: each is acted on, none counts a tick.
  for (int i = 0; i < 500; ++i) audio_manager_player_timeout_reset();
  std::this_thread::sleep_for(10 * kTickReal);
  EXPECT_EQ(g_log.count("action 2 0"), 0);
  EXPECT_EQ(audio_manager_get_state(), AUDIO_STATE_PLAYING);
  ASSERT_TRUE(g_log.wait("listen 1"));
}

TEST_F(AudioManagerTest, PlayerStopWaitsForTheQueueToDrain) {
  struct Case {
    const char* name;
    bool player_drains;
    int empties;
  } cases[] = {
      {"the player takes every packet", true, 0},
      {"nothing takes them: emptied after 60 ticks", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const std::lock_guard g(g_log.lock);
      g_log.entries.clear();
    }
    media().install();
    play();
    fill_queue(20);
    const auto start = std::chrono::steady_clock::now();
    audio_manager_player_stop();
    std::this_thread::sleep_for(10 * kTickReal);
    EXPECT_EQ(g_log.count("action 2 0"), 0) << "notified with packets queued";
    if (c.player_drains) media().drain();
    ASSERT_TRUE(g_log.wait("listen 0"));
    if (!c.player_drains) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 59 * kTickReal);
    }
    EXPECT_EQ(g_log.get(), (Entries{"action 1 0", "action 2 0", "listen 0"}));
    EXPECT_EQ(media().empties(), c.empties);
    EXPECT_EQ(media().queued(), 0u);
  }
}

TEST_F(AudioManagerTest, NewSpeechDuringTheDrainKeepsThePlayer) {
  play();
  fill_queue(20);
  audio_manager_player_stop();
  std::this_thread::sleep_for(5 * kTickReal);
  audio_manager_player_timeout_reset();
  media().drain();
  std::this_thread::sleep_for(20 * kTickReal);
  EXPECT_EQ(g_log.count("action 2 0"), 0);
  EXPECT_EQ(audio_manager_get_state(), AUDIO_STATE_PLAYING);
}

TEST_F(AudioManagerTest, RecorderStartWhilePlayingCutsTheDrainShort) {
  play();
  fill_queue(20);
  audio_manager_recorder_start();
  ASSERT_TRUE(g_log.wait("action 3 0"));
  EXPECT_EQ(g_log.get(), (Entries{"action 1 0", "action 2 1", "listen 0", "action 3 0"}));
  EXPECT_EQ(media().empties(), 1);
  EXPECT_EQ(media().queued(), 0u);
  EXPECT_TRUE(wait_state(AUDIO_STATE_RECORDING));
}

TEST_F(AudioManagerTest, ProvisionalGrantRepeatsTheRequestThenEnds) {
  const auto start = std::chrono::steady_clock::now();
  record();
  ASSERT_TRUE(g_log.wait("talk 1"));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 59 * kTickReal);
  EXPECT_EQ(media().requests(), 5);
  EXPECT_EQ(g_log.get(), (Entries{"action 3 0", "action 4 0", "talk 1"}));
  EXPECT_EQ(audio_manager_get_state(), AUDIO_STATE_IDLE);
}

TEST_F(AudioManagerTest, ServerGrantDisarmsTheRecorderTimeOut) {
  record();
  audio_manager_recorder_timeout_reset();
  const int before = media().requests();
  std::this_thread::sleep_for(80 * kTickReal);
  EXPECT_EQ(media().requests(), before);
  EXPECT_EQ(g_log.get(), (Entries{"action 3 0"}));
  audio_manager_recorder_stop();
  ASSERT_TRUE(g_log.wait("talk 0"));
  EXPECT_EQ(g_log.get(), (Entries{"action 3 0", "action 4 0", "talk 0"}));
}

TEST_F(AudioManagerTest, PlayerStartWhileRecordingStopsTheRecorderFirst) {
  record();
  fill_queue(3);
  // The player start disarms the recorder time-out: talk_release hears 0.
  audio_manager_player_start();
  ASSERT_TRUE(g_log.wait("action 1 0"));
  EXPECT_EQ(g_log.get(), (Entries{"action 3 0", "action 4 0", "talk 0", "action 1 0"}));
  EXPECT_EQ(media().queued(), 0u);
  EXPECT_TRUE(wait_state(AUDIO_STATE_PLAYING));
}

TEST_F(AudioManagerTest, StopWhileRecordingEndsTheThreadAfterTheRecorderStop) {
  record();
  audio_manager_stop();
  audio_manager_shutdown();
  EXPECT_EQ(g_log.get(), (Entries{"action 3 0", "action 4 0", "talk 1"}));
  EXPECT_EQ(audio_manager_get_state(), AUDIO_STATE_IDLE);
}

TEST_F(AudioManagerTest, StopIsNotReplacedAndAStartRunsTheMachineAgain) {
  play();
  fill_queue(5);
  audio_manager_stop();
  audio_manager_player_start();  // too late: the machine is ending
  ASSERT_TRUE(g_log.wait("listen 0"));
  audio_manager_shutdown();
  EXPECT_EQ(g_log.get(), (Entries{"action 1 0", "action 2 0", "listen 0"}));
  EXPECT_EQ(media().empties(), 1);
  audio_manager_start();
  audio_manager_player_start();
  ASSERT_TRUE(g_log.wait("action 1 0", 2));
  EXPECT_TRUE(wait_state(AUDIO_STATE_PLAYING));
}

TEST_F(AudioManagerTest, StartWhileTheThreadEndsJoinsItFirst) {
  play();
  g_log.unconfirmed_code = AUDIO_ACTION_PLAYER_STOP;
  audio_manager_stop();
  ASSERT_TRUE(g_log.wait("action 2 0"));
  // The old thread waits out its confirmation; the start returns only after it ended.
  audio_manager_start();
  EXPECT_EQ(g_log.get(), (Entries{"action 1 0", "action 2 0", "exception", "listen 0"}));
  g_log.unconfirmed_code = -1;
  audio_manager_player_start();
  ASSERT_TRUE(g_log.wait("action 1 0", 2));
  EXPECT_TRUE(wait_state(AUDIO_STATE_PLAYING));
}

TEST_F(AudioManagerTest, PostsFromManyThreadsAgainstTheMachine) {
  std::atomic<bool> go{true};
  std::vector<std::thread> posters;
  void (*const posts[])() = {audio_manager_player_start,   audio_manager_player_timeout_reset,
                             audio_manager_recorder_start, audio_manager_recorder_stop,
                             audio_manager_player_stop,    audio_manager_recorder_timeout_reset};
  for (auto* post : posts) {
    posters.emplace_back([&go, post] {
      while (go) {
        post();
        std::this_thread::sleep_for(kTickReal);
      }
    });
  }
  std::this_thread::sleep_for(300 * kTickReal);
  go = false;
  for (auto& t : posters) t.join();
  audio_manager_shutdown();
  EXPECT_EQ(audio_manager_get_state(), AUDIO_STATE_IDLE);
  EXPECT_EQ(g_log.count("exception"), 0);
}

}  // namespace
