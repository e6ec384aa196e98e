#include "platform/audio/wave_device.h"

#include "platform/audio/wave_alsa.h"

namespace kv::wave {
namespace {

std::atomic<WaveBackend*> g_backend{nullptr};

WaveBackend& default_backend() {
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
