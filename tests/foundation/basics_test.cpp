#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "foundation/clock.h"
#include "foundation/md5_hex.h"
#include "foundation/mem.h"
#include "foundation/platform_bearer.h"
#include "foundation/time_util.h"
#include "foundation/trace.h"

namespace {

// A format that does not match its arguments must not be read at all; the format
// comes through a variable so the compiler cannot reject the mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
TEST(Trace, SinkReadsNeitherFormatNorArguments) {
  const char* mismatched = "ignored %s %d %n";
  trace_log(__FILE__, __LINE__, mismatched, 42);
  const char* no_format = nullptr;
  trace_log(nullptr, 0, no_format);
  trace_timestamp(__FILE__, __LINE__, nullptr);
  int marker = 0;
  EXPECT_EQ(trace_set_hook(&marker), &marker);
  trace_set_level(3);
  EXPECT_EQ(trace_get_level(), 3);
}
#pragma GCC diagnostic pop

TEST(Mem, BlocksInterchangeWithTheRunTimeHeap) {
  mem_free(nullptr, __FILE__, __LINE__);
  void* tracked = KV_MALLOC(64);
  ASSERT_NE(tracked, nullptr);
  std::free(tracked);
  void* plain = std::malloc(64);
  KV_FREE(plain);
  mem_finish();
}

std::chrono::system_clock::time_point g_fake_now;
std::chrono::system_clock::time_point fake_now() { return g_fake_now; }

struct WallSourceGuard {
  WallSourceGuard() { kv::clock::set_wall_source(fake_now); }
  ~WallSourceGuard() { kv::clock::set_wall_source(nullptr); }
};

// Differences stay right across the 32-bit wrap of both clocks.
TEST(TimeNow, DifferencesSurviveTheWrap) {
  const WallSourceGuard guard;
  using namespace std::chrono;
  struct Case {
    const char* name;
    std::int64_t start_us;
  };
  const Case cases[] = {
      {"ordinary", 1'700'000'000'000'000LL},
      {"ms wrap", (std::int64_t{1} << 32) * 1000 - 400'000},  // ms counter passes 2^32
      {"us wrap", (std::int64_t{1} << 32) * 25 - 500'000},    // us counter passes 2^32
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_fake_now = system_clock::time_point(microseconds(c.start_us));
    const std::int32_t ms0 = time_now_ms();
    const std::int32_t us0 = time_now_us();
    g_fake_now += seconds(1);
    const std::int32_t ms1 = time_now_ms();
    const std::int32_t us1 = time_now_us();
    EXPECT_EQ(static_cast<std::int32_t>(static_cast<std::uint32_t>(ms1) -
                                        static_cast<std::uint32_t>(ms0)),
              1000);
    EXPECT_EQ(static_cast<std::int32_t>(static_cast<std::uint32_t>(us1) -
                                        static_cast<std::uint32_t>(us0)),
              1'000'000);
  }
}

TEST(TimeNow, MillisecondsAreSecondsTimesThousandPlusMicrosDividedByThousand) {
  const WallSourceGuard guard;
  g_fake_now = std::chrono::system_clock::time_point(std::chrono::microseconds(5'000'123'999));
  EXPECT_EQ(time_now_ms(), 5'000'123);
  EXPECT_EQ(time_now_us(), static_cast<std::int32_t>(5'000'123'999U));
}

TEST(Apn, SecondNameReplacesTheFirstAndLongNamesAreBounded) {
  platform_set_apn("internet.operator.example");
  platform_set_apn("cmnet");
  EXPECT_TRUE(kv::platform_apn().stored);
  EXPECT_EQ(kv::platform_apn().name, "cmnet");
  const std::string long_name(80, 'a');
  platform_set_apn(long_name.c_str());
  EXPECT_EQ(kv::platform_apn().name, std::string(63, 'a'));
  platform_set_apn(nullptr);
  EXPECT_EQ(kv::platform_apn().name, "");
  platform_socket_hook(-1);
}

TEST(Md5Hex, Rfc1321Vectors) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kv::md5_hex(c.text), c.digest);
  }
}

TEST(Clock, TimeScaleDividesNominalDurations) {
  const unsigned before = kv::clock::time_scale();
  kv::clock::set_time_scale(1000);
  EXPECT_EQ(kv::clock::scaled(std::chrono::seconds(30)), std::chrono::milliseconds(30));
  kv::clock::set_time_scale(0);
  EXPECT_EQ(kv::clock::time_scale(), 1U);
  kv::clock::set_time_scale(before);
}

kv::clock::WallTime late_in_a_second() {
  return kv::clock::WallTime(std::chrono::seconds(1'700'000'123) + std::chrono::milliseconds(999));
}

// The seconds read is the system clock's whole seconds, or the wall source's when one is set.
TEST(Clock, WallSecondsFollowTheWallSource) {
  const auto system_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const std::int64_t before = system_seconds();
  const std::int64_t read = kv::clock::wall_seconds();
  EXPECT_GE(read, before - 1);  // the cheap read may trail by a clock tick
  EXPECT_LE(read, system_seconds());
  kv::clock::set_wall_source(late_in_a_second);
  EXPECT_EQ(kv::clock::wall_seconds(), 1'700'000'123);
  kv::clock::set_wall_source(nullptr);
}

}  // namespace
