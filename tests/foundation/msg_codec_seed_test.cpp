// The generator is seeded once, when the first key is made, with the time plus the
// seed offset of the settings. The seeded state lasts for the process, so this binary
// holds this one test and its first key is the process's first.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

#include "foundation/clock.h"
#include "foundation/msg_codec.h"
#include "foundation/random.h"
#include "support/mc_cipher.h"

namespace {

using kv::test::Bytes;

// What reached the random seam, in order: a seed with its value, or a draw.
struct Event {
  bool seed;
  std::uint32_t value;
  bool operator==(const Event&) const = default;
};
std::vector<Event> g_events;

void recording_fill(std::span<std::uint8_t> out) {
  g_events.push_back({false, 0});
  std::memset(out.data(), 0x5A, out.size());
}
void recording_seed(std::uint32_t value) { g_events.push_back({true, value}); }

std::int64_t g_wall_seconds = 0;
kv::clock::WallTime test_wall_now() {
  return kv::clock::WallTime(std::chrono::seconds(g_wall_seconds));
}

int encrypt(const Bytes& plain) {
  Bytes out(plain.size() + 64);
  int len = static_cast<int>(out.size());
  return msg_codec_encrypt(out.data(), &len, plain.data(), static_cast<int>(plain.size()));
}

TEST(MsgCodecSeed, SeededOnceAtTheFirstKeyWithTimePlusOffset) {
  kv::MsgCodecSettings settings = kv::msg_codec_default_settings();
  settings.seed_offset = 0xF0000000;  // the sum passes 2^32 and wraps
  ASSERT_TRUE(kv::msg_codec_set_settings(settings));
  kv::random::set_source(recording_fill, recording_seed);
  kv::clock::set_wall_source(test_wall_now);
  constexpr std::int64_t kFirstKey = 1'700'000'123;

  // Reading a server's message makes no key of ours.
  g_wall_seconds = kFirstKey - 50;
  const Bytes plain(40, 'p');
  const std::uint8_t server_key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const Bytes reply = kv::test::mc_encipher(plain, settings, server_key, 0x21);
  Bytes out(reply.size());
  int len = static_cast<int>(out.size());
  ASSERT_EQ(msg_codec_decrypt(out.data(), &len, reply.data(), static_cast<int>(reply.size())), 0);
  EXPECT_TRUE(g_events.empty());

  // The seed comes before the first key's draws; the second key draws without one.
  g_wall_seconds = kFirstKey;
  ASSERT_EQ(encrypt(plain), 0);
  const auto seed = static_cast<std::uint32_t>((kFirstKey + 0xF0000000LL) & 0xFFFFFFFF);
  ASSERT_GE(g_events.size(), 2U);
  EXPECT_EQ(g_events.front(), (Event{true, seed}));
  const std::size_t after_first = g_events.size();
  g_wall_seconds = kFirstKey + 1;
  ASSERT_EQ(encrypt(plain), 0);
  EXPECT_GT(g_events.size(), after_first);
  EXPECT_EQ(std::count_if(g_events.begin(), g_events.end(), [](const Event& e) { return e.seed; }),
            1);
  kv::clock::set_wall_source(nullptr);
  kv::random::set_source(nullptr);
  ASSERT_TRUE(kv::msg_codec_set_settings(kv::msg_codec_default_settings()));
}

}  // namespace
