// The wave devices the player and the recorder use: devices opened by number with a
// format (a device may refuse it), buffers handed over and given back done through the
// device's callback, a reset that gives every buffer back, a close that is refused while
// buffers are still queued, and the output volume. A backend supplies the devices.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace kv::wave {

// Results as the system's wave interface numbers them.
inline constexpr int kWaveOk = 0;
inline constexpr int kWaveError = 1;
inline constexpr int kWaveBadDevice = 2;  // no such device, or it cannot be opened
inline constexpr int kWaveBadFormat = 32;
inline constexpr int kWaveStillPlaying = 33;  // buffers are still queued

// Opens the first device that takes the format.
inline constexpr int kWaveMapper = -1;

struct WaveFormat {
  int channels = 1;
  int rate = 8000;
  int bits = 16;

  int block_align() const { return channels * bits / 8; }
  int bytes_per_second() const { return rate * block_align(); }
};

// The nominal time `bytes` of audio in `format` take to play.
std::chrono::nanoseconds audio_duration(std::size_t bytes, const WaveFormat& format);

inline constexpr std::uint32_t kWaveDone = 0x01;
inline constexpr std::uint32_t kWaveInQueue = 0x10;

// One buffer. `length` is what to play, or the capacity to fill on capture; `recorded`
// what capture filled. The device sets `flags` from its own thread.
struct WaveHeader {
  std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
  std::uint32_t recorded = 0;
  std::uintptr_t user = 0;
  std::atomic<std::uint32_t> flags{0};

  // Free to hand over: never queued, or given back.
  bool free() const {
    const std::uint32_t f = flags.load();
    return f == 0 || f == kWaveDone;
  }
};

enum class WaveMessage { done, closed };
// Runs on the device's own thread (or the resetting caller's); it must not block on
// anything the caller of reset or close holds.
using WaveCallback = std::function<void(WaveMessage, WaveHeader*)>;

class WaveOut {
 public:
  virtual ~WaveOut() = default;
  virtual int write(WaveHeader& header) = 0;
  // Stops playback and gives every queued buffer back done before returning.
  virtual int reset() = 0;
  // kWaveStillPlaying while buffers are queued; after kWaveOk the device is gone.
  virtual int close() = 0;
  // Low word left channel, high word right, 0xFFFF full.
  virtual int get_volume(std::uint32_t* volume) = 0;
  virtual int set_volume(std::uint32_t volume) = 0;
};

class WaveIn {
 public:
  virtual ~WaveIn() = default;
  virtual int add_buffer(WaveHeader& header) = 0;
  virtual int start() = 0;
  virtual int stop() = 0;
  // Stops capture and gives every queued buffer back done before returning.
  virtual int reset() = 0;
  virtual int close() = 0;
};

class WaveBackend {
 public:
  virtual ~WaveBackend() = default;
  virtual int out_count() = 0;
  virtual int in_count() = 0;
  virtual int open_out(int number, const WaveFormat& format, WaveCallback callback,
                       std::unique_ptr<WaveOut>* device) = 0;
  virtual int open_in(int number, const WaveFormat& format, WaveCallback callback,
                      std::unique_ptr<WaveIn>* device) = 0;
};

// The backend the audio side uses; until one is set, ALSA with its default devices.
// The backend must outlive every device opened from it.
void set_backend(WaveBackend* backend);
WaveBackend& backend();

// Opens `number`, or with kWaveMapper the first device that takes the format.
int open_out(int number, const WaveFormat& format, WaveCallback callback,
             std::unique_ptr<WaveOut>* device);

}  // namespace kv::wave
