#include "platform/audio/wave_device.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/audio/wave_alsa.h"
#include "platform/audio/wave_memory.h"

namespace kv::wave {
namespace {

std::atomic<WaveBackend*> g_backend{nullptr};

// KV_WAVE_CAPTURE names a file of 16-bit mono PCM at 8 kHz: runs without a sound card
// (demonstrations, CI) capture it through the memory devices and play into memory.
// KV_WAVE_OUTPUT=none leaves them without an output device, for a user interface that
// takes the received speech itself; KV_WAVE_CAPTURE=none without a capture device, for
// one that hands over its own.
std::unique_ptr<MemoryBackend> memory_from_environment() {
  const char* path = std::getenv("KV_WAVE_CAPTURE");
  if (path == nullptr || *path == '\0') return nullptr;
  const bool capture = std::string_view(path) != "none";
  std::vector<std::int16_t> pcm;
  if (FILE* file = capture ? std::fopen(path, "rb") : nullptr) {
    std::int16_t block[4096];
    std::size_t n = 0;
    while ((n = std::fread(block, sizeof block[0], 4096, file)) > 0) {
      pcm.insert(pcm.end(), block, block + n);
    }
    std::fclose(file);
  }
  const char* output = std::getenv("KV_WAVE_OUTPUT");
  const std::size_t outs = output != nullptr && std::string_view(output) == "none" ? 0 : 1;
  auto memory = std::make_unique<MemoryBackend>(std::vector<MemoryDeviceRefusals>(outs),
                                                std::vector<MemoryDeviceRefusals>(capture ? 1 : 0));
  memory->set_capture_source(std::move(pcm));
  return memory;
}

WaveBackend& default_backend() {
  static const std::unique_ptr<MemoryBackend> memory = memory_from_environment();
  if (memory != nullptr) return *memory;
  static AlsaBackend alsa{AlsaSettings{}};
  return alsa;
}

}  // namespace

std::chrono::nanoseconds audio_duration(std::size_t bytes, const WaveFormat& format) {
  const auto per_second = static_cast<std::int64_t>(format.bytes_per_second());
  if (per_second <= 0) return {};
  return std::chrono::nanoseconds(static_cast<std::int64_t>(bytes) * 1'000'000'000 / per_second);
}

void set_backend(WaveBackend* backend) { g_backend.store(backend); }

WaveBackend& backend() {
  WaveBackend* set = g_backend.load();
  return set != nullptr ? *set : default_backend();
}

int open_out(int number, const WaveFormat& format, WaveCallback callback,
             std::unique_ptr<WaveOut>* device) {
  WaveBackend& b = backend();
  if (number != kWaveMapper) return b.open_out(number, format, std::move(callback), device);
  int result = kWaveBadDevice;
  for (int i = 0; i < b.out_count() && result != kWaveOk; ++i) {
    result = b.open_out(i, format, callback, device);
  }
  return result;
}

}  // namespace kv::wave
