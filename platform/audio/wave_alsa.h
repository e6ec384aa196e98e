// The backend for real use: ALSA PCM devices, named by a setting (the device numbers
// index the lists).
#pragma once

#include <alsa/asoundlib.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/audio/wave_device.h"

namespace kv::wave {

struct AlsaSettings {
  std::vector<std::string> playback{"default"};
  std::vector<std::string> capture{"default"};
  unsigned latency_us = 100000;  // what the device may buffer
};

class AlsaBackend : public WaveBackend {
 public:
  explicit AlsaBackend(AlsaSettings settings);

  int out_count() override;
  int in_count() override;
  int open_out(int number, const WaveFormat& format, WaveCallback callback,
               std::unique_ptr<WaveOut>* device) override;
  int open_in(int number, const WaveFormat& format, WaveCallback callback,
              std::unique_ptr<WaveIn>* device) override;

 private:
  template <class Device, class Interface>
  int open(int number, snd_pcm_stream_t stream, const WaveFormat& format, WaveCallback callback,
           std::unique_ptr<Interface>* device);

  const AlsaSettings settings_;
};

}  // namespace kv::wave
