// The wave devices as the player and the recorder rely on them: the memory backend's
// refusals, hand-over and give-back, reset, close and pacing; the ALSA backend through
// a configuration of our own (a file plugin over the null device), so no sound card is
// needed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numeric>
#include <vector>

#include "alsa_test_config.h"
#include "platform/audio/wave_alsa.h"
#include "platform/audio/wave_memory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kv::wave::WaveHeader;
using kv::wave::WaveMessage;

std::chrono::nanoseconds ten_times_fast(std::chrono::nanoseconds d) { return d / 10; }

// Buffers the device gave back, and close messages, as the callback saw them.
struct Returns {
  std::mutex lock;
  std::condition_variable cv;
  std::vector<WaveHeader*> done;
  int closed = 0;

  kv::wave::WaveCallback callback() {
    return [this](WaveMessage m, WaveHeader* h) {
      {
        const std::lock_guard g(lock);
        if (m == WaveMessage::done) done.push_back(h);
        if (m == WaveMessage::closed) ++closed;
      }
      cv.notify_all();
    };
  }
  bool wait_done(std::size_t n) {
    std::unique_lock g(lock);
    return cv.wait_for(g, 10s, [&] { return done.size() >= n; });
  }
  std::size_t count() {
    const std::lock_guard g(lock);
    return done.size();
  }
};

struct Buffer {
  std::vector<std::uint8_t> bytes;
  WaveHeader header;
  explicit Buffer(std::size_t n, std::uint8_t fill = 0) : bytes(n, fill) {
    header.data = bytes.data();
    header.length = static_cast<std::uint32_t>(n);
  }
};

TEST(MemoryWave, OpenRefusalsAndTheMapper) {
  struct Case {
    const char* name;
    std::vector<kv::wave::MemoryDeviceRefusals> outs;
    int number;
    int result;
  } cases[] = {
      {"plain device", {{}}, 0, kv::wave::kWaveOk},
      {"format refused", {{true, false, 0}}, 0, kv::wave::kWaveBadFormat},
      {"open refused", {{false, true, 0}}, 0, kv::wave::kWaveBadDevice},
      {"no such number", {{}}, 1, kv::wave::kWaveBadDevice},
      {"mapper passes the refusing device",
       {{true, false, 0}, {}},
       kv::wave::kWaveMapper,
       kv::wave::kWaveOk},
      {"mapper with every device refusing",
       {{true, false, 0}, {false, true, 0}},
       kv::wave::kWaveMapper,
       kv::wave::kWaveBadDevice},
      {"no devices", {}, kv::wave::kWaveMapper, kv::wave::kWaveBadDevice},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv::wave::MemoryBackend backend(c.outs, c.outs);
    kv::wave::set_backend(&backend);
    Returns returns;
    std::unique_ptr<kv::wave::WaveOut> out;
    EXPECT_EQ(kv::wave::open_out(c.number, {}, returns.callback(), &out), c.result);
    EXPECT_EQ(out != nullptr, c.result == kv::wave::kWaveOk);
    std::unique_ptr<kv::wave::WaveIn> in;
    if (c.number >= 0) {
      EXPECT_EQ(backend.open_in(c.number, {}, returns.callback(), &in), c.result);
    }
    EXPECT_EQ(backend.out_count(), static_cast<int>(c.outs.size()));
    if (out) {
      EXPECT_EQ(out->close(), kv::wave::kWaveOk);
    }
    if (in) {
      EXPECT_EQ(in->close(), kv::wave::kWaveOk);
    }
    kv::wave::set_backend(nullptr);
  }
  kv::wave::MemoryBackend stereo({{}}, {{}});
  std::unique_ptr<kv::wave::WaveOut> out;
  EXPECT_EQ(stereo.open_out(0, {2, 8000, 16}, nullptr, &out), kv::wave::kWaveBadFormat);
}

TEST(MemoryWave, PlaysInOrderForTheAudiosLengthAndGivesBuffersBackDone) {
  kv::wave::MemoryBackend backend({{}}, {}, ten_times_fast);
  Returns returns;
  std::unique_ptr<kv::wave::WaveOut> out;
  ASSERT_EQ(backend.open_out(0, {}, returns.callback(), &out), kv::wave::kWaveOk);
  Buffer a(3200, 1), b(1280, 2);
  EXPECT_EQ(out->write(a.header), kv::wave::kWaveOk);
  EXPECT_EQ(out->write(b.header), kv::wave::kWaveOk);
  EXPECT_FALSE(a.header.free());
  EXPECT_EQ(out->close(), kv::wave::kWaveStillPlaying);
  ASSERT_TRUE(returns.wait_done(2));
  EXPECT_EQ(returns.done[0], &a.header);
  EXPECT_EQ(returns.done[1], &b.header);
  EXPECT_EQ(a.header.flags.load(), kv::wave::kWaveDone);
  EXPECT_TRUE(b.header.free());
  const auto played = backend.played();
  ASSERT_EQ(played.size(), 2u);
  EXPECT_EQ(played[0].pcm, a.bytes);
  EXPECT_EQ(played[1].pcm, b.bytes);
  // 3200 bytes are 200 ms of audio: 20 ms on a clock ten times fast.
  EXPECT_GE(played[1].at - played[0].at, 19ms);
  EXPECT_EQ(out->close(), kv::wave::kWaveOk);
  EXPECT_EQ(backend.counts().out_closes, 1);
}

TEST(MemoryWave, ResetGivesEveryBufferBackAndCloseMayBeRefused) {
  kv::wave::MemoryBackend backend({{false, false, 2}}, {});
  Returns returns;
  std::unique_ptr<kv::wave::WaveOut> out;
  ASSERT_EQ(backend.open_out(0, {}, returns.callback(), &out), kv::wave::kWaveOk);
  // Ten seconds of audio each: only a reset brings them back in time.
  Buffer a(160000), b(160000);
  out->write(a.header);
  out->write(b.header);
  EXPECT_EQ(out->reset(), kv::wave::kWaveOk);
  EXPECT_TRUE(a.header.free());
  EXPECT_TRUE(b.header.free());
  ASSERT_TRUE(returns.wait_done(2));
  EXPECT_EQ(backend.counts().out_resets, 1);
  EXPECT_EQ(out->close(), kv::wave::kWaveError);
  EXPECT_EQ(out->close(), kv::wave::kWaveError);
  EXPECT_EQ(out->close(), kv::wave::kWaveOk);
  EXPECT_EQ(backend.counts().out_closes, 1);
}

TEST(MemoryWave, VolumeIsKeptAndLoggedWithWhatPlays) {
  kv::wave::MemoryBackend backend({{}}, {});
  std::unique_ptr<kv::wave::WaveOut> out;
  ASSERT_EQ(backend.open_out(0, {}, nullptr, &out), kv::wave::kWaveOk);
  std::uint32_t v = 0;
  EXPECT_EQ(out->get_volume(&v), kv::wave::kWaveOk);
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_EQ(out->set_volume(0), kv::wave::kWaveOk);
  out->get_volume(&v);
  EXPECT_EQ(v, 0u);
  Buffer a(320);
  out->write(a.header);
  ASSERT_TRUE(backend.wait_played(320, 10s));
  EXPECT_EQ(backend.played()[0].volume, 0u);
}

TEST(MemoryWave, CaptureFillsFromTheSourceOnScheduleUntilStopped) {
  kv::wave::MemoryBackend backend({}, {{true, false, 0}, {}}, ten_times_fast);
  std::vector<std::int16_t> source(800);
  std::iota(source.begin(), source.end(), 1);
  backend.set_capture_source(source);
  Returns returns;
  std::unique_ptr<kv::wave::WaveIn> in;
  EXPECT_EQ(backend.open_in(0, {}, returns.callback(), &in), kv::wave::kWaveBadFormat);
  ASSERT_EQ(backend.open_in(1, {}, returns.callback(), &in), kv::wave::kWaveOk);
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (int i = 0; i < 6; ++i) {
    buffers.push_back(std::make_unique<Buffer>(320, 0xAA));
    in->add_buffer(buffers.back()->header);
  }
  // Nothing is filled before the start.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(returns.count(), 0u);
  const auto started = std::chrono::steady_clock::now();
  in->start();
  ASSERT_TRUE(returns.wait_done(6));
  // Six 20 ms frames on a clock ten times fast take at least 12 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 11ms);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const WaveHeader& h = *returns.done[static_cast<std::size_t>(i)];
    EXPECT_EQ(h.recorded, 320u);
    const auto* s = reinterpret_cast<const std::int16_t*>(h.data);
    // Five frames of the source, then silence.
    EXPECT_EQ(s[0], i < 5 ? 160 * i + 1 : 0);
    EXPECT_EQ(s[159], i < 5 ? 160 * i + 160 : 0);
  }
  EXPECT_EQ(in->close(), kv::wave::kWaveOk);
  EXPECT_EQ(backend.counts().in_closes, 1);
}

TEST(MemoryWave, CaptureResetReturnsQueuedBuffersEmpty) {
  kv::wave::MemoryBackend backend({}, {{false, false, 1}});
  Returns returns;
  std::unique_ptr<kv::wave::WaveIn> in;
  ASSERT_EQ(backend.open_in(0, {}, returns.callback(), &in), kv::wave::kWaveOk);
  Buffer a(320), b(320);
  in->add_buffer(a.header);
  in->add_buffer(b.header);
  in->start();
  EXPECT_EQ(in->close(), kv::wave::kWaveStillPlaying);
  in->stop();
  EXPECT_EQ(in->reset(), kv::wave::kWaveOk);
  EXPECT_TRUE(a.header.free());
  EXPECT_TRUE(b.header.free());
  EXPECT_EQ(b.header.recorded, 0u);
  EXPECT_EQ(in->close(), kv::wave::kWaveError);
  EXPECT_EQ(returns.closed, 0);
  EXPECT_EQ(in->close(), kv::wave::kWaveOk);
  EXPECT_EQ(returns.closed, 1);
}

class AlsaWave : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { dir_ = kv::test::install_alsa_test_config("alsa"); }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  static std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static fs::path dir_;
};
fs::path AlsaWave::dir_;

TEST_F(AlsaWave, PlaysBuffersIntoTheConfiguredDeviceAndClosesWhenDone) {
  kv::wave::AlsaBackend backend({{"no-such-device", "kvplay"}, {"kvcap"}, 100000});
  EXPECT_EQ(backend.out_count(), 2);
  Returns returns;
  std::unique_ptr<kv::wave::WaveOut> out;
  EXPECT_EQ(backend.open_out(0, {}, returns.callback(), &out), kv::wave::kWaveBadDevice);
  EXPECT_EQ(backend.open_out(1, {1, 8000, 8}, returns.callback(), &out), kv::wave::kWaveBadFormat);
  kv::wave::set_backend(&backend);
  ASSERT_EQ(kv::wave::open_out(kv::wave::kWaveMapper, {}, returns.callback(), &out),
            kv::wave::kWaveOk);
  kv::wave::set_backend(nullptr);
  Buffer a(3200), b(1280);
  for (std::size_t i = 0; i < a.bytes.size(); ++i) a.bytes[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 0; i < b.bytes.size(); ++i) b.bytes[i] = static_cast<std::uint8_t>(i * 3);
  out->write(a.header);
  out->write(b.header);
  ASSERT_TRUE(returns.wait_done(2));
  EXPECT_EQ(out->close(), kv::wave::kWaveOk);
  out.reset();
  auto expected = a.bytes;
  expected.insert(expected.end(), b.bytes.begin(), b.bytes.end());
  EXPECT_EQ(read_file(dir_ / "out.raw"), expected);
}

TEST_F(AlsaWave, CapturesTheConfiguredInputIntoQueuedBuffers) {
  std::vector<std::uint8_t> input(320 * 4);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>(i * 5 + 1);
  {
    std::ofstream f(dir_ / "in.raw", std::ios::binary);
    f.write(reinterpret_cast<const char*>(input.data()),
            static_cast<std::streamsize>(input.size()));
  }
  kv::wave::AlsaBackend backend({{"kvplay"}, {"no-such-device", "kvcap"}, 100000});
  EXPECT_EQ(backend.in_count(), 2);
  Returns returns;
  std::unique_ptr<kv::wave::WaveIn> in;
  EXPECT_EQ(backend.open_in(0, {}, returns.callback(), &in), kv::wave::kWaveBadDevice);
  ASSERT_EQ(backend.open_in(1, {}, returns.callback(), &in), kv::wave::kWaveOk);
  std::vector<std::unique_ptr<Buffer>> buffers;
  for (int i = 0; i < 4; ++i) {
    buffers.push_back(std::make_unique<Buffer>(320));
    in->add_buffer(buffers.back()->header);
  }
  EXPECT_EQ(in->start(), kv::wave::kWaveOk);
  ASSERT_TRUE(returns.wait_done(4));
  std::vector<std::uint8_t> got;
  for (int i = 0; i < 4; ++i) {
    const WaveHeader& h = *returns.done[static_cast<std::size_t>(i)];
    EXPECT_EQ(h.recorded, 320u);
    got.insert(got.end(), h.data, h.data + h.recorded);
  }
  EXPECT_EQ(got, input);
  in->stop();
  in->reset();
  EXPECT_EQ(in->close(), kv::wave::kWaveOk);
}

}  // namespace
