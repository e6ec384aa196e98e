// Talk latencies in real time over loopback, the media layer and the audio machine
// joined on the memory wave devices, each set against the time the device takes to
// capture four 20 ms frames in the same run (80 ms nominal, the inherent part):
// - grant to first RTP packet, timed by the floor peer from its GRANTED to the
//   packet's arrival, over 100 grants;
// - capture to playback through a peer that sends LISTEN and returns each RTP packet,
//   from a packet's first frame's capture start to its PCM reaching the playback
//   device, over 100 packets.
// Counters: the 95th percentiles (and the latencies' medians), `above_ms` (latency p95
// minus capture p95) and `ratio` (latency p95 over capture p95); the parts of the
// grant's path by p95.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/amr_reference.h"
#include "media/media_control.h"
#include "platform/audio/wave_memory.h"
#include "support/talk_rig.h"
#include "talk_timing.h"

namespace {

using namespace std::chrono_literals;
using kv::bench::Clock;
using kv::bench::frame_start;
using kv::bench::ms;
using kv::bench::p95;
using kv::bench::percentile;
using kv::bench::TimedBackend;
using kv::test::AudioActions;
using kv::test::FloorPeer;
using kv::test::TalkRig;

constexpr char kOwnId[] = "1234567";
constexpr int kRounds = 100;
constexpr int kFramesPerPacket = 4;
constexpr std::size_t kFrameBytes = 320;

// The engine joined on the memory devices, capturing a voice-like tone in real time, a
// chat session connected to `peer`.
struct Bench {
  Bench() : timed(memory), rig(timed, kOwnId, nullptr) {
    memory.set_capture_source(kv::test::test_tone(8000 * 60));
  }
  bool connect() {
    if (!rig.codecs() || !TalkRig::open(1, peer, true)) return false;
    for (int i = 0; i < 3; ++i) {
      if (!peer.next_app()) return false;
    }
    send(MEDIA_CONTROL_CONNECT_OK);
    for (int i = 0; i < 500 && TalkRig::chat_state(1) != 1; ++i) std::this_thread::sleep_for(1ms);
    return TalkRig::chat_state(1) == 1;
  }
  void send(int subtype, const kv::test::Bytes& data = {}) {
    peer.send_app(TalkRig::engine_port(1, true), subtype, ++sequence, data);
  }

  kv::wave::MemoryBackend memory{{{}}, {{}}};
  TimedBackend timed;
  FloorPeer peer;  // outlives the engine's sessions towards it
  TalkRig rig;
  std::uint32_t sequence = 0;
};

void BM_GrantToFirstRtp(benchmark::State& state) {
  Bench b;
  if (!b.connect()) {
    state.SkipWithError("the chat session did not connect");
    return;
  }
  std::vector<double> latency, capture, to_start, to_peer;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      AudioActions::get().take();
      media_send_request(1);
      std::optional<kv::test::AppPacket> request;
      while ((request = b.peer.next_app()) && request->subtype != MEDIA_CONTROL_REQUEST) {
      }
      if (!request) {
        state.SkipWithError("no talk request");
        return;
      }
      const auto granted = Clock::now();
      b.send(MEDIA_CONTROL_GRANTED);
      Clock::time_point arrived;
      if (!kv::test::next_engine_rtp(b.peer, 5000, &arrived)) {
        state.SkipWithError("no RTP after the grant");
        return;
      }
      media_send_release(1);
      AudioActions::get().wait_for(AUDIO_ACTION_RECORDER_STOP);
      const auto run = b.timed.captures().back();
      if (run.filled.size() < kFramesPerPacket) {
        state.SkipWithError("capture stopped short");
        return;
      }
      latency.push_back(ms(arrived - granted));
      capture.push_back(ms(run.filled[kFramesPerPacket - 1] - run.start));
      to_start.push_back(ms(run.start - granted));
      to_peer.push_back(ms(arrived - run.filled[kFramesPerPacket - 1]));
      // The releases and what capture sent before it stopped.
      b.peer.collect(30);
      while (b.peer.sockets().recv_rtp(0)) {
      }
    }
  }
  const double l = p95(latency);
  const double c = p95(capture);
  state.counters["grant_to_rtp_p95_ms"] = l;
  state.counters["grant_to_rtp_p50_ms"] = percentile(latency, 50);
  state.counters["capture_p95_ms"] = c;
  state.counters["above_ms"] = l - c;
  state.counters["ratio"] = c > 0 ? l / c : 0;
  state.counters["grant_to_capture_p95_ms"] = p95(to_start);
  state.counters["frame_to_peer_p95_ms"] = p95(to_peer);
  state.SetLabel("goal: above_ms <= 5");
}
BENCHMARK(BM_GrantToFirstRtp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CaptureToPlayback(benchmark::State& state) {
  Bench b;
  if (!b.connect()) {
    state.SkipWithError("the chat session did not connect");
    return;
  }
  b.send(MEDIA_CONTROL_LISTEN, kv::test::user_mark_bytes("8001", "carol"));
  for (int i = 0; i < 500 && TalkRig::floor_state(1) != 2; ++i) std::this_thread::sleep_for(1ms);
  // The echo: every RTP packet goes back to the engine as the other speaker's.
  std::atomic<bool> done{false};
  std::thread echo([&] {
    const int port = TalkRig::engine_port(1, false);
    while (!done) {
      auto d = b.peer.sockets().recv_rtp(5);
      if (!d || d->size() < 12 || (*d)[0] == 0xFF) continue;
      for (int i = 0; i < 4; ++i) {
        (*d)[8 + i] = static_cast<std::uint8_t>(FloorPeer::kServerSsrc >> (24 - 8 * i));
      }
      b.peer.sockets().send_rtp(port, *d);
    }
  });
  std::vector<double> latency, capture;
  for (auto _ : state) {
    audio_recorder_wavein_start();
    for (int i = 0; i < 20000 && b.timed.writes().size() < kRounds; ++i) {
      std::this_thread::sleep_for(1ms);
    }
    audio_recorder_wavein_stop();
  }
  done = true;
  echo.join();
  const auto runs = b.timed.captures();
  const auto writes = b.timed.writes();
  if (runs.size() != 1 || writes.size() < kRounds) {
    state.SkipWithError("playback fell short");
    return;
  }
  const auto& run = runs[0];
  std::size_t played = 0;
  for (const auto& w : writes) {
    const std::size_t f = played / kFrameBytes;
    played += w.bytes;
    if (f + kFramesPerPacket > run.filled.size()) break;
    latency.push_back(ms(w.at - frame_start(run, f)));
    capture.push_back(ms(run.filled[f + kFramesPerPacket - 1] - frame_start(run, f)));
  }
  const double l = p95(latency);
  const double c = p95(capture);
  state.counters["packets"] = static_cast<double>(latency.size());
  state.counters["capture_to_playback_p95_ms"] = l;
  state.counters["capture_to_playback_p50_ms"] = percentile(latency, 50);
  state.counters["capture_p95_ms"] = c;
  state.counters["above_ms"] = l - c;
  state.counters["ratio"] = c > 0 ? l / c : 0;
  state.SetLabel("goal: above_ms <= 20");
}
BENCHMARK(BM_CaptureToPlayback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
