#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/queue_list.h"

namespace {

QueueNode* make_node(int key, int flag = 0) {
  auto* node = static_cast<QueueNode*>(std::calloc(1, sizeof(QueueNode)));
  node->data = std::malloc(16);
  node->len = 16;
  node->key = key;
  node->flag = flag;
  return node;
}

class QueueListTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(InitQueue(&list_), 1); }
  void TearDown() override { DestroyQueue(&list_); }

  // Walks the list both ways and checks that the links agree.
  void expect_links_whole() const {
    std::vector<QueueNode*> forward;
    for (QueueNode* n = list_.head->next; n != list_.tail; n = n->next) forward.push_back(n);
    std::vector<QueueNode*> backward;
    for (QueueNode* n = list_.tail->prev; n != list_.head; n = n->prev)
      backward.insert(backward.begin(), n);
    EXPECT_EQ(forward, backward);
  }

  QueueList list_{};
};

TEST_F(QueueListTest, EmptyListAnswersNullAndCountsNothing) {
  EXPECT_EQ(PopQueueFront(&list_), nullptr);
  EXPECT_EQ(PeekQueueFront(&list_), nullptr);
  EXPECT_EQ(GetQueuePopCount(&list_), 0);
  EXPECT_EQ(list_.tail->len, 0);
  EXPECT_EQ(IsQueueEmpty(&list_), 1);
}

TEST_F(QueueListTest, CountersAndClear) {
  PushQueueBack(&list_, make_node(1));
  EXPECT_EQ(PushQueueBack(&list_, make_node(2)), 16);
  QueueNode* popped = PopQueueFront(&list_);
  ASSERT_NE(popped, nullptr);
  EXPECT_EQ(popped->key, 1);
  FreeQueueNode(popped);
  EXPECT_EQ(list_.tail->len, 2);
  EXPECT_EQ(GetQueuePopCount(&list_), 1);
  EXPECT_EQ(IsQueueEmpty(&list_), 0);
  ClearQueue(&list_);
  EXPECT_EQ(list_.tail->len, 0);
  EXPECT_EQ(GetQueuePopCount(&list_), 0);
  EXPECT_EQ(PeekQueueFront(&list_), nullptr);
  expect_links_whole();
}

TEST_F(QueueListTest, PushFrontGoesAheadAndKeepsLinksWhole) {
  EXPECT_EQ(PushQueueFront(&list_, make_node(7)), 0);  // into an empty list
  expect_links_whole();
  PushQueueBack(&list_, make_node(8));
  PushQueueFront(&list_, make_node(6));
  expect_links_whole();
  for (int expected : {6, 7, 8}) {
    QueueNode* node = PopQueueFront(&list_);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->key, expected);
    FreeQueueNode(node);
    expect_links_whole();
  }
}

TEST_F(QueueListTest, FlaggedFirstNodeCountsAsEmptyUntilCleared) {
  PushQueueBack(&list_, make_node(1, 1));
  EXPECT_EQ(IsQueueEmpty(&list_), 1);
  EXPECT_NE(PeekQueueFront(&list_), nullptr);
  ClearQueueFrontFlag(&list_);
  EXPECT_EQ(IsQueueEmpty(&list_), 0);
}

TEST(QueueList, UninitialisedNullAndReinitialised) {
  QueueList never{};
  EXPECT_EQ(PeekQueueFront(&never), nullptr);
  EXPECT_EQ(PopQueueFront(&never), nullptr);
  EXPECT_EQ(IsQueueEmpty(&never), 1);
  EXPECT_EQ(IsQueueEmpty(nullptr), 1);
  EXPECT_EQ(PushQueueBack(&never, nullptr), -1);
  ClearQueue(&never);
  DestroyQueue(&never);
  DestroyQueue(nullptr);
  FreeQueueNode(nullptr);

  QueueList list{};
  ASSERT_EQ(InitQueue(&list), 1);
  PushQueueBack(&list, make_node(1));
  DestroyQueue(&list);
  EXPECT_EQ(list.head, nullptr);
  ASSERT_EQ(InitQueue(&list), 1);
  EXPECT_EQ(IsQueueEmpty(&list), 1);
  EXPECT_EQ(list.tail->len, 0);
  DestroyQueue(&list);
}

TEST(QueueList, CopyIsAFieldForFieldHeapCopy) {
  QueueNode node{};
  node.len = 3;
  node.key = 4;
  node.flag = 1;
  node.next = &node;
  QueueNode* copy = CopyQueueNode(&node);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->len, 3);
  EXPECT_EQ(copy->key, 4);
  EXPECT_EQ(copy->next, &node);
  std::free(copy);
}

// Producers push at both ends and consumers use every other call of the list at the
// same time (the thread sanitizer sees any call that skips the lock): every node
// arrives exactly once, the pop count only grows, and the counters agree at the end.
TEST(QueueList, ManyProducersAndConsumers) {
  QueueList list{};
  ASSERT_EQ(InitQueue(&list), 1);
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 5000;
  constexpr int kTotal = kProducers * kPerProducer;
  std::atomic<int> consumed{0};
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&list, &faults, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Every third node is flagged, so the front flag is often there to clear.
        QueueNode* node = make_node(p, i % 3 == 0 ? 1 : 0);
        *static_cast<int*>(node->data) = i;
        const bool pushed =
            i % 2 == 0 ? PushQueueFront(&list, node) == 0 : PushQueueBack(&list, node) == 16;
        if (!pushed) faults.fetch_add(1);
      }
    });
  }
  std::vector<std::vector<int>> seen(kProducers);
  std::mutex seen_lock;
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      int last_pops = 0;
      while (consumed.load() < kTotal) {
        const int pops = GetQueuePopCount(&list);
        if (pops < last_pops || pops > kTotal) faults.fetch_add(1);
        last_pops = pops;
        IsQueueEmpty(&list);
        ClearQueueFrontFlag(&list);
        // Another consumer may take the peeked node at once: only its presence counts.
        if (PeekQueueFront(&list) == nullptr) std::this_thread::yield();
        QueueNode* node = PopQueueFront(&list);
        if (node == nullptr) continue;
        {
          const std::lock_guard lock(seen_lock);
          seen[static_cast<std::size_t>(node->key)].push_back(*static_cast<int*>(node->data));
        }
        FreeQueueNode(node);
        consumed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(faults.load(), 0);
  std::vector<int> all(kPerProducer);
  for (int i = 0; i < kPerProducer; ++i) all[static_cast<std::size_t>(i)] = i;
  for (auto& s : seen) {
    std::sort(s.begin(), s.end());
    EXPECT_EQ(s, all);
  }
  EXPECT_EQ(GetQueuePopCount(&list), kTotal);
  EXPECT_EQ(list.tail->len, kTotal);
  EXPECT_EQ(PeekQueueFront(&list), nullptr);
  DestroyQueue(&list);
}

}  // namespace
