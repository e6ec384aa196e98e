#include "media/audio/audio_recorder.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "foundation/clock.h"
#include "foundation/trace.h"
#include "media/audio/audio_codec.h"
#include "media/audio/audio_manager.h"
#include "media/audio/audio_media_link.h"
#include "platform/audio/wave_device.h"

namespace {

using namespace std::chrono_literals;

constexpr int kBuffers = 12;
constexpr int kCaptureMode = 7;  // 12.2 kbit/s
constexpr int kDataMode = 1;
constexpr auto kCloseRetry = 320ms;
const kv::wave::WaveFormat kFormat{1, 8000, 16};

struct Message {
  kv::wave::WaveMessage kind;
  kv::wave::WaveHeader* header;
};

struct Recorder {
  std::mutex life;  // start and stop
  std::thread thread;

  // Serialises re-queueing buffers against the device's reset and close.
  std::mutex section;
  std::unique_ptr<kv::wave::WaveIn> device;
  kv::wave::WaveHeader headers[kBuffers];
  std::uint8_t buffers[kBuffers][kv::audio::kPcmBytesPerFrame];

  // The capture thread's messages, and the event that ends it.
  std::mutex lock;
  std::condition_variable cv;
  std::deque<Message> messages;
  bool end = false;

  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> first_sent{false};

  ~Recorder() { audio_recorder_wavein_stop(); }
};
Recorder g;

void post(const Message& m) {
  {
    const std::lock_guard lock(g.lock);
    g.messages.push_back(m);
  }
  g.cv.notify_all();
}

void end_thread() {
  {
    const std::lock_guard lock(g.lock);
    g.end = true;
  }
  g.cv.notify_all();
}

void set_priority(pthread_t thread, bool time_critical) {
  sched_param param{};
  int policy = SCHED_OTHER;
  if (time_critical) {
    policy = SCHED_FIFO;
    param.sched_priority = sched_get_priority_max(SCHED_FIFO);
  }
  // A refusal (no privilege for real-time scheduling) leaves the thread as it was.
  const int result = pthread_setschedparam(thread, policy, &param);
  if (result != 0) KV_TRACE("audio_recorder: priority refused (%d)", result);
}

void notify(int code) {
  const auto callbacks = audio_manager_get_callbacks();
  if (callbacks.action != nullptr) callbacks.action(code, 0);
}

// Encodes one frame of 160 little-endian samples and sends it.
int encode_and_send(const std::uint8_t* pcm, int mode) {
  std::int16_t samples[kv::audio::kPcmSamplesPerFrame];
  for (int i = 0; i < kv::audio::kPcmSamplesPerFrame; ++i) {
    samples[i] = static_cast<std::int16_t>(pcm[2 * i] | (pcm[2 * i + 1] << 8));
  }
  std::uint8_t frame[kv::audio::kAmrMaxFrameBytes];
  int length = sizeof frame;
  if (audio_codec_encode(mode, samples, kv::audio::kPcmSamplesPerFrame, frame, &length) <= 0 ||
      length <= 0) {
    return 0;
  }
  if (mode == kCaptureMode && !g.first_sent) {
    kv::audio::media_amr_set_marker(1);
    g.first_sent = true;
  }
  return kv::audio::media_amr_send(frame, length, 0);
}

void requeue(kv::wave::WaveHeader& h) {
  const auto i = static_cast<std::size_t>(h.user);
  std::memset(g.buffers[i], 0, sizeof g.buffers[i]);
  h.data = g.buffers[i];
  h.length = sizeof g.buffers[i];
  h.recorded = 0;
  h.flags.store(0);
  g.device->add_buffer(h);
}

void on_data(kv::wave::WaveHeader& h) {
  if (g.stopping) return;
  const std::lock_guard section(g.section);
  if (g.stopping || !g.device) return;
  if (h.recorded > 0) encode_and_send(h.data, kCaptureMode);
  requeue(h);
}

void capture_thread() {
  for (;;) {
    Message m{};
    {
      std::unique_lock lock(g.lock);
      g.cv.wait(lock, [] { return g.end || !g.messages.empty(); });
      if (g.end) break;
      m = g.messages.front();
      g.messages.pop_front();
    }
    if (m.kind == kv::wave::WaveMessage::closed) {
      set_priority(pthread_self(), false);
      end_thread();
    } else if (m.header != nullptr) {
      on_data(*m.header);
    }
  }
  // The flush call; the packing state keeps what it holds for the next burst.
  kv::audio::media_amr_send(nullptr, 0, 1);
  {
    const std::lock_guard lock(g.lock);
    g.messages.clear();
  }
  g.first_sent = false;
  g.stopping = false;
  g.running = false;
}

bool open_device() {
  const std::lock_guard section(g.section);
  auto& b = kv::wave::backend();
  const int count = b.in_count();
  for (int i = 0; i < count && !g.device; ++i) {
    std::unique_ptr<kv::wave::WaveIn> device;
    const int result = b.open_in(
        i, kFormat,
        [](kv::wave::WaveMessage kind, kv::wave::WaveHeader* h) {
          post({kind, h});
        },
        &device);
    if (result == kv::wave::kWaveOk) g.device = std::move(device);
  }
  if (!g.device) return false;
  for (int i = 0; i < kBuffers; ++i) {
    g.headers[i].user = static_cast<std::uintptr_t>(i);
    requeue(g.headers[i]);
  }
  return true;
}

}  // namespace

void audio_recorder_start() { notify(AUDIO_ACTION_RECORDER_START); }

void audio_recorder_stop() { notify(AUDIO_ACTION_RECORDER_STOP); }

void audio_recorder_wavein_start() {
  const std::lock_guard life(g.life);
  if (g.running) return;
  if (g.thread.joinable()) g.thread.join();
  std::memset(g.buffers, 0, sizeof g.buffers);
  {
    const std::lock_guard lock(g.lock);
    g.messages.clear();
    g.end = false;
  }
  g.running = true;
  g.thread = std::thread(capture_thread);
  if (!open_device()) {
    KV_TRACE("audio_recorder_wavein_start: no capture device opens");
    end_thread();
    g.thread.join();
    audio_manager_recorder_stop();
    return;
  }
  set_priority(g.thread.native_handle(), true);
  const std::lock_guard section(g.section);
  g.device->start();
}

void audio_recorder_wavein_stop() {
  const std::lock_guard life(g.life);
  if (!g.thread.joinable() || g.stopping) return;
  g.stopping = true;
  {
    const std::lock_guard section(g.section);
    if (g.device) {
      g.device->stop();
      g.device->reset();
      while (g.device->close() != kv::wave::kWaveOk) kv::clock::sleep_for(kCloseRetry);
      g.device.reset();
    }
  }
  // The close message ends the thread; without a device nothing would.
  end_thread();
  g.thread.join();
}

int audio_recorder_wavein_is_running() { return g.running ? 1 : 0; }

int audio_recorder_data(const std::int16_t* pcm, int length) {
  if (pcm == nullptr || length < kv::audio::kPcmBytesPerFrame) return 0;
  std::uint8_t bytes[kv::audio::kPcmBytesPerFrame];
  std::memcpy(bytes, pcm, sizeof bytes);
  encode_and_send(bytes, kDataMode);
  return 0;
}
