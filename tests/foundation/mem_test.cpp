// The tracked allocator: its live-block count, and the hook that fails the n-th
// allocation once or from then on, from any thread.
#include "foundation/mem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

using kv::mem::Failure;
using kv::mem::live_blocks;

TEST(TrackedAllocation, CountsTheBlocksItHandsOutUntilTheyComeBack) {
  const std::int64_t live = live_blocks();
  void* a = KV_MALLOC(8);
  void* b = KV_CALLOC(4, 4);
  char* c = KV_STRDUP("text");
  void* d = KV_REALLOC(nullptr, 16);  // a new block
  EXPECT_EQ(live_blocks(), live + 4);
  EXPECT_STREQ(c, "text");
  EXPECT_EQ(KV_STRDUP(nullptr), nullptr);
  d = KV_REALLOC(d, 4096);  // the same block, grown
  ASSERT_NE(d, nullptr);
  d = KV_REALLOC(d, 0);  // still a block
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(live_blocks(), live + 4);
  KV_FREE(nullptr);
  for (void* block : {a, b, static_cast<void*>(c), d}) KV_FREE(block);
  EXPECT_EQ(live_blocks(), live);
}

TEST(TrackedAllocation, FailsTheChosenAllocationOnceOrFromThenOn) {
  struct Case {
    const char* name;
    std::uint64_t nth;
    Failure mode;
    std::vector<bool> granted;  // the next five allocations
  } const cases[] = {
      {"numbering only", 0, Failure::once, {true, true, true, true, true}},
      {"the second once", 2, Failure::once, {true, false, true, true, true}},
      {"the first once", 1, Failure::once, {false, true, true, true, true}},
      {"the third and after", 3, Failure::from_then_on, {true, true, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t live = live_blocks();
    kv::mem::fail_allocation(c.nth, c.mode);
    std::vector<void*> blocks = {KV_MALLOC(1), KV_CALLOC(1, 1), KV_STRDUP("x"), KV_MALLOC(1),
                                 KV_REALLOC(nullptr, 1)};
    EXPECT_EQ(kv::mem::stop_failing(), 5u);
    for (std::size_t i = 0; i < blocks.size(); ++i)
      EXPECT_EQ(blocks[i] != nullptr, c.granted[i]) << "allocation " << i + 1;
    for (void* block : blocks) KV_FREE(block);
    EXPECT_EQ(live_blocks(), live);
  }
  // Once stopped, nothing fails and nothing is numbered.
  const std::uint64_t numbered = kv::mem::stop_failing();
  void* after = KV_MALLOC(1);
  EXPECT_NE(after, nullptr);
  KV_FREE(after);
  EXPECT_EQ(kv::mem::stop_failing(), numbered);
}

TEST(TrackedAllocation, AFailedGrowthKeepsTheOldBlock) {
  auto* text = static_cast<char*>(KV_MALLOC(4));
  ASSERT_NE(text, nullptr);
  std::memcpy(text, "abc", 4);
  kv::mem::fail_allocation(1);
  EXPECT_EQ(KV_REALLOC(text, 1 << 20), nullptr);
  kv::mem::stop_failing();
  EXPECT_STREQ(text, "abc");
  KV_FREE(text);
}

TEST(TrackedAllocation, ThreadsShareTheCountAndTheNumbering) {
  constexpr int kThreads = 4;
  constexpr int kBlocks = 500;
  const std::int64_t live = live_blocks();
  kv::mem::fail_allocation(kThreads * kBlocks + 1, Failure::once);  // beyond every one
  std::vector<std::thread> threads;
  std::vector<std::vector<void*>> kept(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&kept, t] {
      for (int i = 0; i < kBlocks; ++i) kept[static_cast<std::size_t>(t)].push_back(KV_MALLOC(8));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(kv::mem::stop_failing(), static_cast<std::uint64_t>(kThreads * kBlocks));
  EXPECT_EQ(live_blocks(), live + kThreads * kBlocks);
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&kept, t] {
      for (void* block : kept[static_cast<std::size_t>(t)]) KV_FREE(block);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(live_blocks(), live);
}

}  // namespace
