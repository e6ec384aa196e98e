// A backend for tests: output devices log what they play with the time it started,
// playing each buffer for its length of audio; input devices fill buffers from a PCM
// source (silence after it), one buffer per its length of audio. Both keep time through
// a pacing function, so a test's fast clock runs them fast. Each device can be told to
// refuse the format, the open or a number of closes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/audio/wave_device.h"

namespace kv::wave {

class HeaderQueue;

struct MemoryDeviceRefusals {
  bool refuse_format = false;
  bool refuse_open = false;
  int refuse_closes = 0;  // this many closes fail before one succeeds
};

struct PlayedBuffer {
  std::chrono::steady_clock::time_point at;  // when it started playing
  int device = 0;
  std::uint32_t volume = 0;
  std::vector<std::uint8_t> pcm;
};

// Turns a nominal duration of audio into the time the device takes for it.
using WavePace = std::chrono::nanoseconds (*)(std::chrono::nanoseconds);

struct MemoryCounts {
  int out_opens = 0;
  int out_closes = 0;
  int out_resets = 0;
  int in_opens = 0;
  int in_closes = 0;
  int in_device = -1;  // the input device last opened
  int captured = 0;    // buffers filled
};

class MemoryBackend : public WaveBackend {
 public:
  MemoryBackend(std::vector<MemoryDeviceRefusals> outs, std::vector<MemoryDeviceRefusals> ins,
                WavePace pacing = nullptr);
  ~MemoryBackend() override;

  int out_count() override;
  int in_count() override;
  int open_out(int number, const WaveFormat& format, WaveCallback callback,
               std::unique_ptr<WaveOut>* device) override;
  int open_in(int number, const WaveFormat& format, WaveCallback callback,
              std::unique_ptr<WaveIn>* device) override;

  // What input devices capture from now on, from its first sample.
  void set_capture_source(std::vector<std::int16_t> pcm);
  std::vector<PlayedBuffer> played();
  // Every byte played, in order.
  std::vector<std::uint8_t> played_pcm();
  // Waits until at least `bytes` were played or `limit` of real time passed.
  bool wait_played(std::size_t bytes, std::chrono::milliseconds limit);
  // Waits until at least `bytes` have also played to their end (or were cut short).
  bool wait_played_out(std::size_t bytes, std::chrono::milliseconds limit);
  MemoryCounts counts();

 private:
  class Out;
  class In;
  friend class Out;
  friend class In;

  std::chrono::nanoseconds pace(std::chrono::nanoseconds nominal) const;
  bool accepts(const MemoryDeviceRefusals& refusals, const WaveFormat& format) const;
  // A device's close: refused while buffers are queued or while `refusals` refuses closes.
  int close(HeaderQueue& queue, MemoryDeviceRefusals& refusals, int& closes);

  const WavePace pace_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::vector<MemoryDeviceRefusals> outs_;
  std::vector<MemoryDeviceRefusals> ins_;
  std::vector<PlayedBuffer> played_;
  std::size_t played_bytes_ = 0;
  std::size_t played_out_bytes_ = 0;
  std::vector<std::int16_t> source_;
  std::size_t source_at_ = 0;
  MemoryCounts counts_;
};

}  // namespace kv::wave
