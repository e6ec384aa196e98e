#include "platform/hotkey/kestrivox_global_hook.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Seen {
  int key;
  unsigned flags;
  std::thread::id thread;
};

std::mutex g_mutex;
std::vector<Seen> g_seen;

int record(int key, int flags) {
  const std::lock_guard lock(g_mutex);
  g_seen.push_back({key, static_cast<unsigned>(flags), std::this_thread::get_id()});
  return key + 1000;
}

int answer_seven(int, int) { return 7; }

int uninstall_inside(int, int) { return UninstallHook(); }

std::vector<Seen> seen() {
  const std::lock_guard lock(g_mutex);
  return g_seen;
}

class GlobalHook : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::lock_guard lock(g_mutex);
    g_seen.clear();
  }
  void TearDown() override { UninstallHook(); }
};

TEST_F(GlobalHook, KeysReachTheCallbackOnTheHooksThread) {
  EXPECT_EQ(KestrivoxGlobalHook_Fire(0x77, 0), -1);
  EXPECT_EQ(InstallHook(nullptr), 0);
  ASSERT_EQ(InstallHook(record), 1);
  EXPECT_EQ(KestrivoxGlobalHook_Fire(0x77, 0), 0x77 + 1000);
  EXPECT_EQ(KestrivoxGlobalHook_Fire(0x77, 1), 0x77 + 1000);
  EXPECT_EQ(KestrivoxGlobalHook_Fire(0x41, 0), 0x41 + 1000);
  const auto s = seen();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].key, 0x77);
  EXPECT_EQ(s[0].flags, 0u);
  EXPECT_EQ(s[1].flags, KV_HOOK_KEY_UP);
  EXPECT_EQ(s[2].key, 0x41);
  EXPECT_NE(s[0].thread, std::this_thread::get_id());
  EXPECT_EQ(s[0].thread, s[2].thread);
}

TEST_F(GlobalHook, InstallReplacesAndUninstallStops) {
  ASSERT_EQ(InstallHook(record), 1);
  ASSERT_EQ(InstallHook(answer_seven), 1);
  EXPECT_EQ(KestrivoxGlobalHook_Fire(0x77, 0), 7);
  EXPECT_TRUE(seen().empty());
  EXPECT_EQ(UninstallHook(), 1);
  EXPECT_EQ(UninstallHook(), 0);
  EXPECT_EQ(KestrivoxGlobalHook_Fire(0x77, 0), -1);
  ASSERT_EQ(InstallHook(record), 1);
  EXPECT_EQ(KestrivoxGlobalHook_Fire(0x77, 1), 0x77 + 1000);
  EXPECT_EQ(seen().size(), 1u);
}

TEST_F(GlobalHook, TheCallbackCannotRemoveItsOwnHook) {
  ASSERT_EQ(InstallHook(uninstall_inside), 1);
  EXPECT_EQ(KestrivoxGlobalHook_Fire(0x77, 0), 0);
  EXPECT_EQ(KestrivoxGlobalHook_Fire(0x77, 1), 0);  // still installed
  EXPECT_EQ(UninstallHook(), 1);
}

TEST_F(GlobalHook, KeysFiredFromManyThreadsAreAllDelivered) {
  ASSERT_EQ(InstallHook(record), 1);
  constexpr int kThreads = 4;
  constexpr int kPresses = 50;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < kPresses; ++i) {
        if (KestrivoxGlobalHook_Fire(t, i % 2) != t + 1000) ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << t;
  EXPECT_EQ(seen().size(), static_cast<std::size_t>(kThreads * kPresses));
}

// Keys fired while the hook is being removed either reach the callback or are refused;
// none is lost in between, and none arrives once the removal has returned.
TEST_F(GlobalHook, KeysFiredWhileUninstallingAreDeliveredOrRefused) {
  constexpr int kRounds = 20;
  constexpr int kFirers = 3;
  constexpr int kRefusalsEach = 50;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(InstallHook(record), 1);
    std::vector<std::thread> firers;
    std::vector<int> wrong(kFirers, 0);
    for (int t = 0; t < kFirers; ++t) {
      firers.emplace_back([t, &wrong] {
        for (int refused = 0; refused < kRefusalsEach;) {
          const int result = KestrivoxGlobalHook_Fire(t, 0);
          if (result == -1) {
            ++refused;
          } else if (result != t + 1000) {
            ++wrong[t];
          }
        }
      });
    }
    EXPECT_EQ(UninstallHook(), 1);
    EXPECT_EQ(KestrivoxGlobalHook_Fire(0x77, 0), -1);
    for (auto& th : firers) th.join();
    for (int t = 0; t < kFirers; ++t) EXPECT_EQ(wrong[t], 0) << t;
  }
}

}  // namespace
