#include "platform/audio/wave_alsa.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/audio/wave_queue.h"

namespace kv::wave {
namespace {

// One period of 20 ms at 8 kHz: a reset or stop is noticed between two of them.
constexpr snd_pcm_uframes_t kChunkFrames = 160;

struct PcmCloser {
  void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

int open_pcm(const std::string& name, snd_pcm_stream_t stream, const WaveFormat& format,
             unsigned latency_us, PcmHandle* out) {
  if (format.bits != 16 || format.channels < 1 || format.rate <= 0) return kWaveBadFormat;
  snd_pcm_t* raw = nullptr;
  if (snd_pcm_open(&raw, name.c_str(), stream, 0) < 0) return kWaveBadDevice;
  PcmHandle pcm(raw);
  if (snd_pcm_set_params(pcm.get(), SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                         static_cast<unsigned>(format.channels), static_cast<unsigned>(format.rate),
                         1, latency_us) < 0) {
    return kWaveBadFormat;
  }
  *out = std::move(pcm);
  return kWaveOk;
}

// Scales 16-bit samples by the left channel's volume (0xFFFF is unchanged).
void apply_volume(std::uint8_t* pcm, std::size_t bytes, std::uint32_t volume) {
  const std::uint32_t level = volume & 0xFFFF;
  if (level == 0xFFFF) return;
  for (std::size_t i = 0; i + 1 < bytes; i += 2) {
    const auto s = static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8));
    const auto v = static_cast<std::uint16_t>(static_cast<std::int32_t>(s) *
                                              static_cast<std::int32_t>(level) / 0xFFFF);
    pcm[i] = static_cast<std::uint8_t>(v & 0xFF);
    pcm[i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
}

class AlsaOut : public WaveOut {
 public:
  AlsaOut(PcmHandle pcm, const WaveFormat& format, WaveCallback callback)
      : pcm_(std::move(pcm)),
        format_(format),
        queue_(
            std::move(callback), [this](WaveHeader& h, HeaderQueue::Turn& turn) { play(h, turn); },
            true) {}

  int write(WaveHeader& header) override { return queue_.add(header); }
  int reset() override {
    queue_.reset(true);
    return kWaveOk;
  }
  int close() override {
    const int result = queue_.close();
    if (result != kWaveOk) return result;
    snd_pcm_drain(pcm_.get());
    pcm_.reset();
    return kWaveOk;
  }
  int get_volume(std::uint32_t* volume) override { return volume_.get(volume); }
  int set_volume(std::uint32_t volume) override { return volume_.set(volume); }

 private:
  // Only this thread writes to the device while it runs.
  void play(WaveHeader& h, HeaderQueue::Turn& turn) {
    const auto frame_bytes = static_cast<std::size_t>(format_.block_align());
    std::vector<std::uint8_t> chunk;
    std::size_t at = 0;
    while (at + frame_bytes <= h.length) {
      if (turn.cancelled()) {
        snd_pcm_drop(pcm_.get());
        snd_pcm_prepare(pcm_.get());
        return;
      }
      const std::size_t bytes = std::min<std::size_t>(kChunkFrames * frame_bytes,
                                                      (h.length - at) / frame_bytes * frame_bytes);
      chunk.assign(h.data + at, h.data + at + bytes);
      apply_volume(chunk.data(), chunk.size(), volume_.value());
      if (!write_all(chunk.data(), bytes / frame_bytes)) return;
      at += bytes;
    }
  }

  bool write_all(const std::uint8_t* data, snd_pcm_uframes_t frames) {
    const auto frame_bytes = static_cast<std::size_t>(format_.block_align());
    while (frames > 0) {
      snd_pcm_sframes_t n = snd_pcm_writei(pcm_.get(), data, frames);
      if (n < 0) n = snd_pcm_recover(pcm_.get(), static_cast<int>(n), 1);
      if (n < 0) return false;
      frames -= static_cast<snd_pcm_uframes_t>(n);
      data += static_cast<std::size_t>(n) * frame_bytes;
    }
    return true;
  }

  PcmHandle pcm_;
  const WaveFormat format_;
  OutVolume volume_;
  HeaderQueue queue_;
};

class AlsaIn : public WaveIn {
 public:
  AlsaIn(PcmHandle pcm, const WaveFormat& format, WaveCallback callback)
      : pcm_(std::move(pcm)),
        format_(format),
        queue_(
            std::move(callback), [this](WaveHeader& h, HeaderQueue::Turn& turn) { fill(h, turn); },
            false) {}

  int add_buffer(WaveHeader& header) override { return queue_.add(header); }
  // The device thread is idle outside start and stop, so these calls do not overlap its reads.
  int start() override {
    if (snd_pcm_prepare(pcm_.get()) < 0) return kWaveError;
    queue_.start();
    return kWaveOk;
  }
  int stop() override {
    queue_.stop();
    snd_pcm_drop(pcm_.get());
    return kWaveOk;
  }
  int reset() override {
    queue_.reset(false);
    snd_pcm_drop(pcm_.get());
    return kWaveOk;
  }
  int close() override {
    const int result = queue_.close();
    if (result != kWaveOk) return result;
    pcm_.reset();
    return kWaveOk;
  }

 private:
  void fill(WaveHeader& h, HeaderQueue::Turn& turn) {
    const auto frame_bytes = static_cast<std::size_t>(format_.block_align());
    std::size_t at = 0;
    while (at + frame_bytes <= h.length && !turn.cancelled()) {
      const auto frames = static_cast<snd_pcm_uframes_t>(
          std::min<std::size_t>(kChunkFrames, (h.length - at) / frame_bytes));
      snd_pcm_sframes_t n = snd_pcm_readi(pcm_.get(), h.data + at, frames);
      if (n < 0) n = snd_pcm_recover(pcm_.get(), static_cast<int>(n), 1);
      if (n < 0) break;
      at += static_cast<std::size_t>(n) * frame_bytes;
    }
    h.recorded = static_cast<std::uint32_t>(at);
  }

  PcmHandle pcm_;
  const WaveFormat format_;
  HeaderQueue queue_;
};

}  // namespace

AlsaBackend::AlsaBackend(AlsaSettings settings) : settings_(std::move(settings)) {}

int AlsaBackend::out_count() { return static_cast<int>(settings_.playback.size()); }

int AlsaBackend::in_count() { return static_cast<int>(settings_.capture.size()); }

template <class Device, class Interface>
int AlsaBackend::open(int number, snd_pcm_stream_t stream, const WaveFormat& format,
                      WaveCallback callback, std::unique_ptr<Interface>* device) {
  const auto& names = stream == SND_PCM_STREAM_PLAYBACK ? settings_.playback : settings_.capture;
  if (device == nullptr) return kWaveError;
  if (number < 0 || number >= static_cast<int>(names.size())) return kWaveBadDevice;
  PcmHandle pcm;
  const int result =
      open_pcm(names[static_cast<std::size_t>(number)], stream, format, settings_.latency_us, &pcm);
  if (result != kWaveOk) return result;
  *device = std::make_unique<Device>(std::move(pcm), format, std::move(callback));
  return kWaveOk;
}

int AlsaBackend::open_out(int number, const WaveFormat& format, WaveCallback callback,
                          std::unique_ptr<WaveOut>* device) {
  return open<AlsaOut>(number, SND_PCM_STREAM_PLAYBACK, format, std::move(callback), device);
}

int AlsaBackend::open_in(int number, const WaveFormat& format, WaveCallback callback,
                         std::unique_ptr<WaveIn>* device) {
  return open<AlsaIn>(number, SND_PCM_STREAM_CAPTURE, format, std::move(callback), device);
}

}  // namespace kv::wave
