// What the talk benchmarks time with: milliseconds of a clock duration, nearest-rank
// percentiles, and a wave backend that stamps what the memory devices do.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/audio/wave_device.h"

namespace kv::bench {

using Clock = std::chrono::system_clock;  // the peer's kernel stamps are of this clock

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The nearest-rank percentile `p` (1 to 100).
inline double percentile(std::vector<double> v, std::size_t p) {
  // An empty set gives 0, which also keeps the index below from wrapping around.
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // The rank is rounded up, then made an index: 100 values at p 95 give (9500 + 99) / 100 = 95, so
  // v[94]; 3 values at p 50 give rank 2, so v[1]. A `p` of at least 1 keeps the rank from being 0.
  return v[(v.size() * p + 99) / 100 - 1];
}
inline double p95(const std::vector<double>& v) { return percentile(v, 95); }

// Stamps what the memory devices do: each capture run's start and filled buffers, and
// each buffer handed to playback.
class TimedBackend : public kv::wave::WaveBackend {
 public:
  struct Capture {
    Clock::time_point start;
    // One stamp for each buffer that came back with data, in the order the callbacks ran.
    std::vector<Clock::time_point> filled;
  };
  struct Write {
    Clock::time_point at;
    std::size_t bytes;
  };

  // Held by reference, as the opened devices hold this object: `inner` must outlive it, and it
  // must outlive them.
  explicit TimedBackend(kv::wave::WaveBackend& inner) : inner_(inner) {}

  int out_count() override { return inner_.out_count(); }
  int in_count() override { return inner_.in_count(); }
  int open_out(int number, const kv::wave::WaveFormat& format, kv::wave::WaveCallback callback,
               std::unique_ptr<kv::wave::WaveOut>* device) override {
    std::unique_ptr<kv::wave::WaveOut> out;
    const int result = inner_.open_out(number, format, std::move(callback), &out);
    // Only a successful open is wrapped; on failure `*device` is left as it was.
    if (result == kv::wave::kWaveOk) *device = std::make_unique<Out>(*this, std::move(out));
    return result;
  }
  int open_in(int number, const kv::wave::WaveFormat& format, kv::wave::WaveCallback callback,
              std::unique_ptr<kv::wave::WaveIn>* device) override {
    std::unique_ptr<kv::wave::WaveIn> in;
    const int result = inner_.open_in(
        number, format,
        [this, callback](kv::wave::WaveMessage m, kv::wave::WaveHeader* h) {
          // Stamped before the message is passed on, so the receiver's own work doesn't count as
          // capture time. Buffers returned with nothing recorded are left out.
          if (m == kv::wave::WaveMessage::done && h != nullptr && h->recorded > 0) filled();
          callback(m, h);
        },
        &in);
    if (result == kv::wave::kWaveOk) *device = std::make_unique<In>(*this, std::move(in));
    return result;
  }

  // A copy taken under the lock, so a caller can read it while callbacks go on adding stamps.
  std::vector<Capture> captures() {
    const std::lock_guard lock(lock_);
    return captures_;
  }
  std::vector<Write> writes() {
    const std::lock_guard lock(lock_);
    return writes_;
  }

 private:
  class Out : public kv::wave::WaveOut {
   public:
    Out(TimedBackend& owner, std::unique_ptr<kv::wave::WaveOut> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    int write(kv::wave::WaveHeader& h) override {
      {
        const std::lock_guard lock(owner_.lock_);
        // Stamped on the way in, whatever the inner write then returns. The lock is let go before
        // that call, so it isn't held while the device works.
        owner_.writes_.push_back({Clock::now(), h.length});
      }
      return inner_->write(h);
    }
    int reset() override { return inner_->reset(); }
    int close() override { return inner_->close(); }
    int get_volume(std::uint32_t* v) override { return inner_->get_volume(v); }
    int set_volume(std::uint32_t v) override { return inner_->set_volume(v); }

   private:
    TimedBackend& owner_;
    std::unique_ptr<kv::wave::WaveOut> inner_;
  };
  class In : public kv::wave::WaveIn {
   public:
    In(TimedBackend& owner, std::unique_ptr<kv::wave::WaveIn> inner)
        : owner_(owner), inner_(std::move(inner)) {}
    int add_buffer(kv::wave::WaveHeader& h) override { return inner_->add_buffer(h); }
    int start() override {
      {
        const std::lock_guard lock(owner_.lock_);
        // The run must exist before the device starts, or its first filled buffer would be
        // credited to the previous run or dropped. The lock ends first because filled() takes it
        // too.
        owner_.captures_.push_back({Clock::now(), {}});
      }
      return inner_->start();
    }
    int stop() override { return inner_->stop(); }
    int reset() override { return inner_->reset(); }
    int close() override { return inner_->close(); }

   private:
    TimedBackend& owner_;
    std::unique_ptr<kv::wave::WaveIn> inner_;
  };

  void filled() {
    const std::lock_guard lock(lock_);
    // A buffer belongs to the latest started run; one that arrives before any start is ignored.
    if (!captures_.empty()) captures_.back().filled.push_back(Clock::now());
  }

  kv::wave::WaveBackend& inner_;
  std::mutex lock_;
  std::vector<Capture> captures_;
  std::vector<Write> writes_;
};

// When a capture run's frame `f` started: the run's start, then each filled buffer's.
inline Clock::time_point frame_start(const TimedBackend::Capture& c, std::size_t f) {
  // Frames are taken as back to back, one per buffer: frame 4 starts when filled[3] was stamped.
  // `f` may be at most filled.size().
  return f == 0 ? c.start : c.filled[f - 1];
}

}  // namespace kv::bench
