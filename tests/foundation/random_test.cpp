// The default source hands out its bytes from a per-thread block of AES-128 keystream:
// a byte handed out twice, or a generator that two threads or two processes share,
// would give two messages the same key, so the kernel-seeded tests look for repeats.
// The generator itself is checked against the published counter-mode vectors and
// OpenSSL, with a fixed seed, on both of its cipher paths.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/random.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Piece = std::array<std::uint8_t, 24>;  // what one message key draws

std::vector<Piece> draw_pieces(int count) {
  std::vector<Piece> pieces(static_cast<std::size_t>(count));
  for (auto& piece : pieces) kv::random::fill(piece);
  return pieces;
}

// Several refills of the block, with draws of odd sizes that end inside one block and
// go on in the next.
TEST(RandomDefaultSource, NoBytesHandedOutTwice) {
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

// Draws larger than the block go on across refills and still come out whole.
TEST(RandomDefaultSource, LargeDrawsAreFilledEveryWhere) {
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
TEST(RandomDefaultSource, ThreadsNeverShareBytes) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;  // several refills each
  std::vector<std::vector<Piece>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&drawn, t] { drawn[static_cast<std::size_t>(t)] = draw_pieces(kEach); });
  for (auto& thread : threads) thread.join();
  std::set<Piece> seen;
  for (const auto& pieces : drawn) seen.insert(pieces.begin(), pieces.end());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
}

// A forked child has its parent's memory; it must still not give out its parent's bytes.
TEST(RandomDefaultSource, ForkedChildDrawsItsOwnBytes) {
  Piece before;
  kv::random::fill(before);  // the generator is seeded and has bytes left in its block
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Piece piece;
    kv::random::fill(piece);
    const bool sent =
        write(pipe_ends[1], piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
    _exit(sent ? 0 : 1);
  }
  close(pipe_ends[1]);
  Piece from_child{};
  const ssize_t got = read(pipe_ends[0], from_child.data(), from_child.size());
  close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(from_child.size()));
  Piece next;
  kv::random::fill(next);
  EXPECT_NE(from_child, next);
}

// A seed of 16 key bytes and a 16-byte big-endian counter, as the generator reads it.
Bytes g_seed;
std::atomic<int> g_seeds_taken{0};
void fixed_seed(std::span<std::uint8_t> out) {
  ASSERT_EQ(out.size(), g_seed.size());
  std::memcpy(out.data(), g_seed.data(), out.size());
  g_seeds_taken.fetch_add(1);
}

Bytes hex(const char* text) {
  Bytes out;
  for (std::size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  return out;
}

// AES-128 counter-mode keystream from OpenSSL: the ciphertext of zero bytes.
Bytes openssl_keystream(const Bytes& key, const Bytes& counter, std::size_t n) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const Bytes zeros(n, 0);
  Bytes out(n);
  int len = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx.get(), EVP_aes_128_ctr(), nullptr, key.data(), counter.data()),
            1);
  EXPECT_EQ(EVP_EncryptUpdate(ctx.get(), out.data(), &len, zeros.data(), static_cast<int>(n)), 1);
  EXPECT_EQ(len, static_cast<int>(n));
  return out;
}

// Each case runs on a thread of its own, whose generator has not been seeded yet.
class RandomGenerator : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    kv::random::set_portable_cipher(GetParam());
    kv::random::set_entropy_source(fixed_seed);
    g_seeds_taken = 0;
  }
  void TearDown() override {
    kv::random::set_entropy_source(nullptr);
    kv::random::set_portable_cipher(false);
  }

  static Bytes draw_on_new_thread(std::size_t n) {
    Bytes out(n);
    std::thread([&out] { kv::random::fill(out); }).join();
    return out;
  }
};

// NIST SP 800-38A, F.5.1 (CTR-AES128.Encrypt): the keystream is plaintext XOR ciphertext.
// Its counter blocks carry from byte 15 into byte 14.
TEST_P(RandomGenerator, FirstBytesAreTheCounterModeKeystreamOfTheSeed) {
  g_seed =
      hex("2b7e151628aed2a6abf7158809cf4f3c"
          "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
  const Bytes plain =
      hex("6bc1bee22e409f96e93d7e117393172a"
          "ae2d8a571e03ac9c9eb76fac45af8e51"
          "30c81c46a35ce411e5fbc1191a0a52ef"
          "f69f2445df4f9b17ad2b417be66c3710");
  const Bytes cipher =
      hex("874d6191b620e3261bef6864990db6ce"
          "9806f66b7970fdff8617187bb9fffdff"
          "5ae4df3edbd5d35e5b4f09020db03eab"
          "1e031dda2fbe03d1792170a0f3009cee");
  Bytes keystream(plain.size());
  for (std::size_t i = 0; i < plain.size(); ++i)
    keystream[i] = static_cast<std::uint8_t>(plain[i] ^ cipher[i]);
  EXPECT_EQ(draw_on_new_thread(keystream.size()), keystream);
  EXPECT_EQ(g_seeds_taken.load(), 1);
}

// The counter is one 128-bit number: its low half wraps into its high half.
TEST_P(RandomGenerator, CounterCarriesAcrossItsHalves) {
  g_seed =
      hex("000102030405060708090a0b0c0d0e0f"
          "00000000000000fffffffffffffffffe");
  const Bytes key(g_seed.begin(), g_seed.begin() + 16);
  const Bytes counter(g_seed.begin() + 16, g_seed.end());
  EXPECT_EQ(draw_on_new_thread(64), openssl_keystream(key, counter, 64));
}

// The output that one kernel seed may give is bounded: at least one seed per 64 KiB.
TEST_P(RandomGenerator, TakesAFreshSeedAfterABoundedOutput) {
  g_seed =
      hex("000102030405060708090a0b0c0d0e0f"
          "0f0e0d0c0b0a09080706050403020100");
  constexpr std::size_t kDrawn = 1 << 20;
  const Bytes out = draw_on_new_thread(kDrawn);
  EXPECT_GE(g_seeds_taken.load(), static_cast<int>(kDrawn / 65536));
  // Every refill rekeys: the same seed again does not bring the same bytes back.
  std::set<std::array<std::uint8_t, 16>> blocks;
  for (std::size_t at = 0; at < out.size(); at += 16) {
    std::array<std::uint8_t, 16> block;
    std::copy_n(out.begin() + static_cast<long>(at), 16, block.begin());
    blocks.insert(block);
  }
  EXPECT_EQ(blocks.size(), kDrawn / 16);
}

INSTANTIATE_TEST_SUITE_P(CipherPaths, RandomGenerator, ::testing::Values(false, true),
                         [](const auto& path) { return path.param ? "Portable" : "Instructions"; });

}  // namespace
