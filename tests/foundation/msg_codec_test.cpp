#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "foundation/msg_codec.h"
#include "foundation/random.h"
#include "support/mc_cipher.h"

namespace {

using kv::test::Bytes;

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A literal with its embedded NUL bytes.
template <std::size_t N>
Bytes lit(const char (&text)[N]) {
  return Bytes(text, text + N - 1);
}

// One input, the capacity offered and the result code expected.
struct CodeCase {
  const char* name;
  Bytes input;
  int capacity;
  int result;
};

struct Call {
  int result;
  Bytes out;   // the bytes written (the whole buffer when the call failed)
  Bytes rest;  // after a success: from the written length up to the capacity
};

using CodecFn = int (*)(unsigned char*, int*, const unsigned char*, int);

// The buffer is exactly the capacity, so a write past it is a sanitizer report, and
// starts as 0xEE, so what the call left uncleared shows in `rest`.
Call run(CodecFn fn, const Bytes& in, int capacity) {
  Bytes out(static_cast<std::size_t>(capacity), 0xEE);
  int len = capacity;
  const int result = fn(out.data(), &len, in.data(), static_cast<int>(in.size()));
  Call call{result, out, {}};
  if (result == 0) {
    if (len < 0 || len > capacity) {
      ADD_FAILURE() << "reported " << len << " bytes written into a capacity of " << capacity;
      return call;
    }
    call.out.resize(static_cast<std::size_t>(len));
    call.rest.assign(out.begin() + len, out.end());
  }
  return call;
}

Bytes compressed(const Bytes& in) {
  Call c = run(msg_codec_compress, in, static_cast<int>(in.size()) + 405);
  EXPECT_EQ(c.result, 0);
  return c.out;
}

Bytes repetitive(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>("REGISTER sip:"[i % 13]);
  return b;
}

Bytes noise(std::size_t n, unsigned seed = 1) {
  std::mt19937 gen(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(gen());
  return b;
}

TEST(MsgCodecCompress, ArgumentAndCapacityChecks) {
  const Bytes in = repetitive(100);
  int len = 600;
  unsigned char out[600];
  EXPECT_EQ(msg_codec_compress(nullptr, &len, in.data(), 100), -1);
  EXPECT_EQ(msg_codec_compress(out, nullptr, in.data(), 100), -1);
  EXPECT_EQ(msg_codec_compress(out, &len, nullptr, 100), -1);
  EXPECT_EQ(msg_codec_compress(out, &len, in.data(), 0), -1);
  len = 100 + 404;
  EXPECT_EQ(msg_codec_compress(out, &len, in.data(), 100), -2);
  len = 100 + 405;
  EXPECT_EQ(msg_codec_compress(out, &len, in.data(), 100), 0);
}

TEST(MsgCodecCompress, FrameHeadersAndRoundTrip) {
  const struct {
    const char* name;
    Bytes input;
    std::size_t header;
    bool stored;
  } cases[] = {
      {"215 bytes: short header", repetitive(215), 3, false},
      {"216 bytes: long header", repetitive(216), 9, false},
      {"incompressible short", noise(200), 3, true},
      {"incompressible long", noise(1500), 9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes message = compressed(c.input);
    ASSERT_GE(message.size(), 5 + c.header);
    EXPECT_EQ(std::string(message.begin(), message.begin() + 5), "mc=1;");
    const std::uint8_t flag = message[5];
    EXPECT_EQ((flag & 0x02) != 0, c.header == 9);
    EXPECT_EQ((flag & 0x01) == 0, c.stored);
    EXPECT_EQ(flag & 0x4C, 0x44);  // level 1, bit 6, no streaming bits
    if (c.stored) {
      EXPECT_EQ(message.size(), 5 + c.header + c.input.size());
    }
    Call back = run(msg_codec_decompress, message, static_cast<int>(c.input.size()));
    ASSERT_EQ(back.result, 0);
    EXPECT_EQ(back.out, c.input);
  }
}

TEST(MsgCodecDecompress, ResultTable) {
  const Bytes sip = bytes_of("OPTIONS sip:a@b SIP/2.0\r\n\r\n");
  const Bytes good = compressed(repetitive(300));
  ASSERT_GT(good.size(), 20U);
  const Bytes wrong_size(good.begin(), good.begin() + static_cast<long>(good.size() - 1));
  Bytes corrupt = good;
  corrupt[5 + 5] =
      static_cast<std::uint8_t>(corrupt[5 + 5] + 10);  // announces 10 bytes more than it holds
  const CodeCase cases[] = {
      {"fewer than 8 bytes, no prefix", bytes_of("0000000"), 100, -2},
      {"fewer than 8 bytes, prefix", bytes_of("mc=1;ab"), 100, -2},
      {"plain text but small capacity", sip, static_cast<int>(sip.size()) - 1, -3},
      {"no semicolon in 8 bytes", bytes_of("mc=11111111;xxxxxxx"), 100, -4},
      {"version 2", lit("mc=2;\x45\x0c\x01\x00\x00\x00\x80\x41\x00\x00\x00\x00"), 100, -5},
      {"block size disagrees", wrong_size, 1000, -6},
      {"header only partly there", lit("mc=1;\x47\x20\x00"), 100, -6},
      {"capacity below raw size", good, 299, -7},
      {"corrupt block", corrupt, 1000, -100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(msg_codec_decompress, c.input, c.capacity).result, c.result);
  }
  Call plain = run(msg_codec_decompress, sip, static_cast<int>(sip.size()));
  ASSERT_EQ(plain.result, 0);
  EXPECT_EQ(plain.out, sip);
  int len = 10;
  unsigned char out[10];
  EXPECT_EQ(msg_codec_decompress(out, &len, sip.data(), 0), -1);
  EXPECT_EQ(msg_codec_decompress(nullptr, &len, sip.data(), 8), -1);
}

// Every call clears its output over the whole capacity, not only what it writes.
TEST(MsgCodec, OutputIsClearedUpToTheCapacity) {
  const Bytes sip = bytes_of("OPTIONS sip:a@b SIP/2.0\r\n\r\n");
  const Bytes plain = noise(40);
  const struct {
    const char* name;
    CodecFn fn;
    Bytes input;
    int capacity;
  } cases[] = {
      {"compress", msg_codec_compress, repetitive(300), 300 + 405 + 20},
      {"decompress a block", msg_codec_decompress, compressed(repetitive(300)), 340},
      {"decompress plain text", msg_codec_decompress, sip, static_cast<int>(sip.size()) + 40},
      {"encrypt", msg_codec_encrypt, plain, 48 + 24 + 40},
      {"decrypt", msg_codec_decrypt, run(msg_codec_encrypt, plain, 100).out, 48 + 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Call call = run(c.fn, c.input, c.capacity);
    ASSERT_EQ(call.result, 0);
    ASSERT_FALSE(call.rest.empty());
    EXPECT_EQ(call.rest, Bytes(call.rest.size(), 0));
  }
}

// A counting random source makes the key header predictable.
std::uint8_t g_counter = 0;
void counting_source(std::span<std::uint8_t> out) {
  for (auto& b : out) b = g_counter++;
}

struct CountingRandom {
  CountingRandom() {
    g_counter = 0x10;
    kv::random::set_source(counting_source);
  }
  ~CountingRandom() { kv::random::set_source(nullptr); }
};

// A wall clock the test sets: the codec takes each key's time byte through the seam.
std::atomic<std::int64_t> g_wall_seconds{0};
kv::clock::WallTime test_wall_now() {
  return kv::clock::WallTime(std::chrono::seconds(g_wall_seconds.load()));
}

struct FixedWall {
  FixedWall() { kv::clock::set_wall_source(test_wall_now); }
  ~FixedWall() { kv::clock::set_wall_source(nullptr); }
  FixedWall(const FixedWall&) = delete;
  FixedWall& operator=(const FixedWall&) = delete;
  void set(std::int64_t seconds) const { g_wall_seconds.store(seconds); }
};

// Eight successive seconds select each of the eight rows once; their low bytes run
// from 0xFC over the wrap to 0x03. The server's reader must find the key the
// generator drew and the time byte where the settings put them.
TEST(MsgCodecEncrypt, KeyHeaderFollowsTheRowOfEverySecond) {
  const CountingRandom counting;
  const FixedWall wall;
  const kv::MsgCodecSettings settings = kv::msg_codec_settings();
  const Bytes plain = noise(40, 9);
  Bytes padded = plain;
  padded.resize(48, 0);
  constexpr std::int64_t kFirst = 1'700'000'252;  // low byte 0xFC
  for (std::int64_t second = kFirst; second < kFirst + 8; ++second) {
    SCOPED_TRACE(second);
    wall.set(second);
    const std::uint8_t first_draw = g_counter;
    const Call enc = run(msg_codec_encrypt, plain, 100);
    ASSERT_EQ(enc.result, 0);
    const auto parts = kv::test::mc_split(enc.out, settings);
    ASSERT_TRUE(parts.has_value());

    // The header as the server expects it: the 16 filler draws in place, the time byte,
    // then the next 8 draws (the key) at the positions of row (time byte mod 8).
    const auto time_byte = static_cast<std::uint8_t>(second & 0xFF);
    Bytes header(16);
    for (std::size_t i = 0; i < 16; ++i) header[i] = static_cast<std::uint8_t>(first_draw + i);
    header[settings.time_position] = time_byte;
    Bytes key(16);
    const auto& row = settings.key_positions[time_byte % 8];
    for (std::size_t i = 0; i < 8; ++i) {
      key[i] = static_cast<std::uint8_t>(first_draw + 16 + i);
      header[row[i]] = key[i];
    }
    std::copy(settings.fixed_key.begin(), settings.fixed_key.end(), key.begin() + 8);
    EXPECT_EQ(parts->header, header);
    EXPECT_EQ(parts->key, key);
    EXPECT_EQ(kv::test::mc_decipher(enc.out, settings), padded);
  }
}

TEST(MsgCodecEncrypt, LengthsAndHeaderPlacement) {
  const CountingRandom counting;
  const kv::MsgCodecSettings settings = kv::msg_codec_settings();
  const struct {
    std::size_t plain;
    std::size_t message;
    std::size_t header_at;
  } cases[] = {{16, 37, 4}, {100, 133, 0}, {120, 149, 2}, {1, 37, 4}, {17, 53, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const Bytes plain = noise(c.plain, 3);
    Call enc = run(msg_codec_encrypt, plain, static_cast<int>(c.message) + 3);
    ASSERT_EQ(enc.result, 0);
    ASSERT_EQ(enc.out.size(), c.message);
    // The header's bytes outside the key and time positions are the first 16 random draws.
    const std::uint8_t first = enc.out[5 + c.header_at];
    const auto parts = kv::test::mc_split(enc.out, settings);
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->header[0], first);
    const auto plain_back = kv::test::mc_decipher(enc.out, settings);
    ASSERT_TRUE(plain_back.has_value());
    Bytes padded = plain;
    padded.resize((plain.size() + 15) / 16 * 16, 0);
    EXPECT_EQ(*plain_back, padded);
  }
}

// An input, the capacity offered, the result expected, and the pointer the call is
// given as NULL, if any. The buffer is exactly the capacity and starts as 0xEE.
struct ErrorCase {
  const char* name;
  Bytes input;
  int capacity;
  int result;
  enum Missing { kNone, kOut, kOutLen, kIn } missing = kNone;
  std::optional<int> in_len = {};  // the input's own length unless set
};

// A refusal leaves the output and the capacity as they were: both calls clear the
// output only after their last check of the arguments.
void expect_result(CodecFn fn, const ErrorCase& c) {
  SCOPED_TRACE(c.name);
  Bytes out(static_cast<std::size_t>(c.capacity), 0xEE);
  int len = c.capacity;
  const int in_len = c.in_len.value_or(static_cast<int>(c.input.size()));
  const int result = fn(c.missing == ErrorCase::kOut ? nullptr : out.data(),
                        c.missing == ErrorCase::kOutLen ? nullptr : &len,
                        c.missing == ErrorCase::kIn ? nullptr : c.input.data(), in_len);
  EXPECT_EQ(result, c.result);
  if (result == 0) return;
  EXPECT_EQ(len, c.capacity);
  EXPECT_EQ(out, Bytes(out.size(), 0xEE));
}

// -1 for both calls: each pointer left out, a length of 0, a negative length.
void expect_argument_checks(CodecFn fn, const Bytes& input) {
  const ErrorCase cases[] = {
      {"no output", input, 200, -1, ErrorCase::kOut},
      {"no capacity", input, 200, -1, ErrorCase::kOutLen},
      {"no input", input, 200, -1, ErrorCase::kIn},
      {"input length 0", input, 200, -1, ErrorCase::kNone, 0},
      {"negative input length", input, 200, -1, ErrorCase::kNone, -5},
  };
  for (const auto& c : cases) expect_result(fn, c);
}

// The work-block failure (-3) comes from the allocator, and the cipher (-4) cannot fail
// on a 128-bit key and whole blocks; every other result is reached from the input.
TEST(MsgCodecEncrypt, ResultTable) {
  const Bytes hundred = noise(100);  // pads to 112
  const Bytes one = noise(1);        // pads to 16
  const Bytes sixteen = noise(16);   // no padding
  const ErrorCase cases[] = {
      {"capacity P + 23", hundred, 112 + 23, -2},
      {"capacity P + 24", hundred, 112 + 24, 0},
      {"one byte, capacity 16 + 23", one, 16 + 23, -2},
      {"one byte, capacity 16 + 24", one, 16 + 24, 0},
      {"16 bytes, capacity 16 + 23", sixteen, 16 + 23, -2},
      // P + 24 passes the int range: no capacity an int can give is enough, and the
      // refusal comes before the input is read.
      {"length near the int range", one, 200, -2, ErrorCase::kNone, 0x7FFFFFFF - 8},
  };
  expect_argument_checks(msg_codec_encrypt, hundred);
  for (const auto& c : cases) expect_result(msg_codec_encrypt, c);
}

// The work-block failure (-8) comes from the allocator, and the cipher (-9) cannot fail
// on a 128-bit key and whole blocks; every other result is reached from the input.
TEST(MsgCodecDecrypt, ResultTable) {
  const Bytes good = run(msg_codec_encrypt, noise(40), 200).out;  // body 48 + 16
  ASSERT_EQ(good.size(), 5U + 64U);
  const auto framed = [&good](const char* prefix) {
    Bytes message = bytes_of(prefix);
    message.insert(message.end(), good.begin() + 5, good.end());
    return message;
  };
  const ErrorCase cases[] = {
      {"fewer than 8 bytes", bytes_of("mc=1;ab"), 100, -2},
      {"fewer than 8 bytes, no prefix", bytes_of("0000000"), 100, -2},
      {"no prefix", bytes_of("xx=1;abcdefgh"), 100, -3},
      {"plain SIP text", bytes_of("OPTIONS sip:a@b SIP/2.0\r\n\r\n"), 100, -3},
      {"no semicolon", bytes_of("mc=111111;abc"), 100, -4},
      {"semicolon at byte 8", framed("mc=00001;"), 100, -4},
      {"version 3", bytes_of("mc=3;abcdefgh"), 100, -5},
      {"version 11", framed("mc=11;"), 100, -5},
      {"no version digits", framed("mc=;"), 100, -5},
      {"body of 31 bytes", Bytes(good.begin(), good.begin() + 5 + 31), 100, -6},
      {"body of the header only", Bytes(good.begin(), good.begin() + 5 + 16), 100, -6},
      {"body shorter than the header", Bytes(good.begin(), good.begin() + 5 + 8), 100, -6},
      {"capacity below the text", good, 47, -7},
      {"whole message", good, 48, 0},
      {"semicolon at byte 7, version 0001", framed("mc=0001;"), 48, 0},
  };
  expect_argument_checks(msg_codec_decrypt, good);
  for (const auto& c : cases) expect_result(msg_codec_decrypt, c);
}

TEST(MsgCodecCipher, AgreesWithAnIndependentServerBothWays) {
  const kv::MsgCodecSettings settings = kv::msg_codec_settings();
  for (std::size_t n = 1; n <= 300; n += 7) {
    SCOPED_TRACE(n);
    const Bytes plain = noise(n, static_cast<unsigned>(n));
    Bytes padded = plain;
    padded.resize((n + 15) / 16 * 16, 0);

    Call enc = run(msg_codec_encrypt, plain, static_cast<int>(n) + 64);
    ASSERT_EQ(enc.result, 0);
    EXPECT_EQ(kv::test::mc_decipher(enc.out, settings), padded);

    const std::uint8_t key[8] = {1, 2, 3, 4, 5, 6, 7, static_cast<std::uint8_t>(n)};
    const Bytes server =
        kv::test::mc_encipher(plain, settings, key, static_cast<std::uint8_t>(n * 13));
    Call dec = run(msg_codec_decrypt, server, static_cast<int>(padded.size()));
    ASSERT_EQ(dec.result, 0);
    EXPECT_EQ(dec.out, padded);
  }
}

TEST(MsgCodecSettings, RejectsTablesThatCannotCarryAKey) {
  const kv::MsgCodecSettings defaults = kv::msg_codec_default_settings();
  kv::MsgCodecSettings repeated = defaults;
  repeated.key_positions[2][3] = repeated.key_positions[2][4];
  kv::MsgCodecSettings on_time = defaults;
  on_time.key_positions[5][0] = on_time.time_position;
  kv::MsgCodecSettings out_of_range = defaults;
  out_of_range.time_position = 16;
  for (const auto* bad : {&repeated, &on_time, &out_of_range})
    EXPECT_FALSE(kv::msg_codec_set_settings(*bad));

  kv::MsgCodecSettings custom = defaults;
  custom.fixed_key = {9, 8, 7, 6, 5, 4, 3, 2};
  custom.time_position = 0;
  for (auto& row : custom.key_positions)
    for (std::size_t i = 0; i < 8; ++i) row[i] = static_cast<std::uint8_t>(8 + i);
  ASSERT_TRUE(kv::msg_codec_set_settings(custom));
  const Bytes plain = noise(50);
  Call enc = run(msg_codec_encrypt, plain, 200);
  ASSERT_EQ(enc.result, 0);
  EXPECT_TRUE(kv::test::mc_decipher(enc.out, custom).has_value());
  Call dec = run(msg_codec_decrypt, enc.out, 64);
  ASSERT_EQ(dec.result, 0);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), dec.out.begin()));
  ASSERT_TRUE(kv::msg_codec_set_settings(defaults));
}

// The data-management workers encipher on several threads at once.
TEST(MsgCodecCipher, ConcurrentWorkers) {
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([t, &failures] {
      for (int i = 0; i < 200; ++i) {
        const Bytes plain =
            noise(static_cast<std::size_t>(50 + i), static_cast<unsigned>(t * 1000 + i));
        Call enc = run(msg_codec_encrypt, plain, 400);
        Call dec = run(msg_codec_decrypt, enc.out, 400);
        if (enc.result != 0 || dec.result != 0 ||
            !std::equal(plain.begin(), plain.end(), dec.out.begin()))
          failures.fetch_add(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
