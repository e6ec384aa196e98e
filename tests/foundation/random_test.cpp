// The kernel source hands out its bytes from a shared block: a byte handed out twice
// would give two messages the same key, so every test here looks for repeats.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

#include "foundation/random.h"

namespace {

using Piece = std::array<std::uint8_t, 24>;  // what one message key draws

std::vector<Piece> draw_pieces(int count) {
  std::vector<Piece> pieces(static_cast<std::size_t>(count));
  for (auto& piece : pieces) kv::random::fill(piece);
  return pieces;
}

// Several refills of the block, with draws of odd sizes that end inside one block and
// go on in the next.
TEST(RandomKernelSource, NoBytesHandedOutTwice) {
  std::set<Piece> seen;
  std::size_t drawn = 0;
  for (int round = 0; round < 600; ++round) {
    std::uint8_t odd[37];
    kv::random::fill(std::span(odd, 1 + round % 37));
    Piece piece;
    kv::random::fill(piece);
    EXPECT_TRUE(seen.insert(piece).second) << "round " << round;
    drawn += sizeof piece + 1 + round % 37;
  }
  EXPECT_GT(drawn, 3U * 4096U);
}

// Draws above the block's share go to the kernel directly and still come out whole.
TEST(RandomKernelSource, LargeDrawsAreFilledEveryWhere) {
  std::vector<std::uint8_t> large(10000, 0);
  kv::random::fill(large);
  std::set<std::array<std::uint8_t, 16>> chunks;
  for (std::size_t at = 0; at + 16 <= large.size(); at += 16) {
    std::array<std::uint8_t, 16> chunk;
    std::copy_n(large.begin() + static_cast<long>(at), 16, chunk.begin());
    EXPECT_TRUE(chunks.insert(chunk).second) << "offset " << at;
  }
}

// The data-management workers draw keys on several threads at once.
TEST(RandomKernelSource, ThreadsNeverShareBytes) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;  // about 12 refills among them
  std::vector<std::vector<Piece>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&drawn, t] { drawn[static_cast<std::size_t>(t)] = draw_pieces(kEach); });
  for (auto& thread : threads) thread.join();
  std::set<Piece> seen;
  for (const auto& pieces : drawn) seen.insert(pieces.begin(), pieces.end());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
