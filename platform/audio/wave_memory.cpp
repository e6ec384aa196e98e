#include "platform/audio/wave_memory.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "platform/audio/wave_queue.h"

namespace kv::wave {

class MemoryBackend::Out : public WaveOut {
 public:
  Out(MemoryBackend& owner, int number, const WaveFormat& format, WaveCallback callback)
      : owner_(owner),
        number_(number),
        format_(format),
        queue_(
            std::move(callback), [this](WaveHeader& h, HeaderQueue::Turn& turn) { play(h, turn); },
            true) {}

  int write(WaveHeader& header) override { return queue_.add(header); }
  int reset() override {
    queue_.reset(true);
    const std::lock_guard lock(owner_.lock_);
    ++owner_.counts_.out_resets;
    return kWaveOk;
  }
  int close() override {
    return owner_.close(queue_, owner_.outs_[static_cast<std::size_t>(number_)],
                        owner_.counts_.out_closes);
  }
  int get_volume(std::uint32_t* volume) override { return volume_.get(volume); }
  int set_volume(std::uint32_t volume) override { return volume_.set(volume); }

 private:
  void play(WaveHeader& h, HeaderQueue::Turn& turn) {
    const auto start = std::chrono::steady_clock::now();
    {
      const std::lock_guard lock(owner_.lock_);
      owner_.played_.push_back(
          {start, number_, volume_.value(), std::vector<std::uint8_t>(h.data, h.data + h.length)});
      owner_.played_bytes_ += h.length;
    }
    owner_.cv_.notify_all();
    turn.wait_until(start + owner_.pace(audio_duration(h.length, format_)));
    {
      const std::lock_guard lock(owner_.lock_);
      owner_.played_out_bytes_ += h.length;
    }
    owner_.cv_.notify_all();
  }

  MemoryBackend& owner_;
  const int number_;
  const WaveFormat format_;
  OutVolume volume_;
  HeaderQueue queue_;  // last: its thread stops before the members above go
};

class MemoryBackend::In : public WaveIn {
 public:
  In(MemoryBackend& owner, int number, const WaveFormat& format, WaveCallback callback)
      : owner_(owner),
        number_(number),
        format_(format),
        queue_(
            std::move(callback), [this](WaveHeader& h, HeaderQueue::Turn& turn) { fill(h, turn); },
            false) {}

  int add_buffer(WaveHeader& header) override { return queue_.add(header); }
  int start() override {
    {
      const std::lock_guard lock(due_lock_);
      due_ = std::chrono::steady_clock::now();
    }
    queue_.start();
    return kWaveOk;
  }
  int stop() override {
    queue_.stop();
    return kWaveOk;
  }
  int reset() override {
    queue_.reset(false);
    return kWaveOk;
  }
  int close() override {
    return owner_.close(queue_, owner_.ins_[static_cast<std::size_t>(number_)],
                        owner_.counts_.in_closes);
  }

 private:
  // Buffers complete on a fixed schedule from the start, so a slow consumer does not
  // stretch the capture.
  void fill(WaveHeader& h, HeaderQueue::Turn& turn) {
    std::chrono::steady_clock::time_point due;
    {
      const std::lock_guard lock(due_lock_);
      due_ += owner_.pace(audio_duration(h.length, format_));
      due = due_;
    }
    if (!turn.wait_until(due)) return;
    std::memset(h.data, 0, h.length);
    {
      const std::lock_guard lock(owner_.lock_);
      const std::size_t samples = h.length / 2;
      const std::size_t left = owner_.source_.size() - owner_.source_at_;
      const std::size_t take = std::min(samples, left);
      if (take > 0) std::memcpy(h.data, owner_.source_.data() + owner_.source_at_, take * 2);
      owner_.source_at_ += take;
      ++owner_.counts_.captured;
    }
    h.recorded = h.length;
  }

  MemoryBackend& owner_;
  const int number_;
  const WaveFormat format_;
  std::mutex due_lock_;
  std::chrono::steady_clock::time_point due_;
  HeaderQueue queue_;
};

MemoryBackend::MemoryBackend(std::vector<MemoryDeviceRefusals> outs,
                             std::vector<MemoryDeviceRefusals> ins, WavePace pacing)
    : pace_(pacing), outs_(std::move(outs)), ins_(std::move(ins)) {}

MemoryBackend::~MemoryBackend() = default;

std::chrono::nanoseconds MemoryBackend::pace(std::chrono::nanoseconds nominal) const {
  return pace_ != nullptr ? pace_(nominal) : nominal;
}

int MemoryBackend::close(HeaderQueue& queue, MemoryDeviceRefusals& refusals, int& closes) {
  if (queue.busy()) return kWaveStillPlaying;
  {
    const std::lock_guard lock(lock_);
    if (refusals.refuse_closes > 0) {
      --refusals.refuse_closes;
      return kWaveError;
    }
  }
  const int result = queue.close();
  if (result == kWaveOk) {
    const std::lock_guard lock(lock_);
    ++closes;
  }
  return result;
}

bool MemoryBackend::accepts(const MemoryDeviceRefusals& refusals, const WaveFormat& format) const {
  return !refusals.refuse_format && format.channels == 1 && format.rate == 8000 &&
         format.bits == 16;
}

int MemoryBackend::out_count() {
  const std::lock_guard lock(lock_);
  return static_cast<int>(outs_.size());
}

int MemoryBackend::in_count() {
  const std::lock_guard lock(lock_);
  return static_cast<int>(ins_.size());
}

int MemoryBackend::open_out(int number, const WaveFormat& format, WaveCallback callback,
                            std::unique_ptr<WaveOut>* device) {
  if (device == nullptr) return kWaveError;
  {
    const std::lock_guard lock(lock_);
    if (number < 0 || number >= static_cast<int>(outs_.size())) return kWaveBadDevice;
    const MemoryDeviceRefusals& refusals = outs_[static_cast<std::size_t>(number)];
    if (refusals.refuse_open) return kWaveBadDevice;
    if (!accepts(refusals, format)) return kWaveBadFormat;
    ++counts_.out_opens;
  }
  *device = std::make_unique<Out>(*this, number, format, std::move(callback));
  return kWaveOk;
}

int MemoryBackend::open_in(int number, const WaveFormat& format, WaveCallback callback,
                           std::unique_ptr<WaveIn>* device) {
  if (device == nullptr) return kWaveError;
  {
    const std::lock_guard lock(lock_);
    if (number < 0 || number >= static_cast<int>(ins_.size())) return kWaveBadDevice;
    const MemoryDeviceRefusals& refusals = ins_[static_cast<std::size_t>(number)];
    if (refusals.refuse_open) return kWaveBadDevice;
    if (!accepts(refusals, format)) return kWaveBadFormat;
    ++counts_.in_opens;
    counts_.in_device = number;
  }
  *device = std::make_unique<In>(*this, number, format, std::move(callback));
  return kWaveOk;
}

void MemoryBackend::set_capture_source(std::vector<std::int16_t> pcm) {
  const std::lock_guard lock(lock_);
  source_ = std::move(pcm);
  source_at_ = 0;
}

std::vector<PlayedBuffer> MemoryBackend::played() {
  const std::lock_guard lock(lock_);
  return played_;
}

std::vector<std::uint8_t> MemoryBackend::played_pcm() {
  const std::lock_guard lock(lock_);
  std::vector<std::uint8_t> all;
  for (const auto& p : played_) all.insert(all.end(), p.pcm.begin(), p.pcm.end());
  return all;
}

bool MemoryBackend::wait_played(std::size_t bytes, std::chrono::milliseconds limit) {
  std::unique_lock lock(lock_);
  return cv_.wait_for(lock, limit, [&] { return played_bytes_ >= bytes; });
}

bool MemoryBackend::wait_played_out(std::size_t bytes, std::chrono::milliseconds limit) {
  std::unique_lock lock(lock_);
  return cv_.wait_for(lock, limit, [&] { return played_out_bytes_ >= bytes; });
}

MemoryCounts MemoryBackend::counts() {
  const std::lock_guard lock(lock_);
  return counts_;
}

}  // namespace kv::wave
