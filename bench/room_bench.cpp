// A room's talk latencies through the engine's exports, in real time over loopback: the
// engine logged in through the test rig and connected to a room at the floor peer, set
// against the floor-control benchmark's own figures (kv_bench_talk, run by this one in
// the same run: the media layer and the audio machine alone):
// - grant to first RTP packet: from the peer's GRANTED to the packet's arrival, with the
//   talk request and release made through the exports and every audio action confirmed
//   inside the event callback, over 100 grants;
// - capture to playback through an echo: a user interface that captures for itself hands
//   each 20 ms frame to service_audio_recorder_data, the peer returns every RTP packet
//   as another member's, and the engine's player plays it; from a frame's capture start
//   (its hand-in less the 20 ms it took to capture) to its PCM reaching the playback
//   device, over 100 packets.
// Counters: the 95th percentiles of both, `above_ms` (ours minus the floor benchmark's)
// and `ratio` (ours over the floor benchmark's).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/amr_reference.h"
#include "engine/service_state.h"
#include "kestrivox/kestrivox.h"
#include "media/media_control.h"
#include "media/media_session_table.h"
#include "platform/audio/wave_memory.h"
#include "support/engine_event_sink.h"
#include "support/engine_rig.h"
#include "support/loopback.h"
#include "support/media_room_server.h"
#include "support/sip_udp_peer.h"
#include "talk_timing.h"

namespace {

using namespace std::chrono_literals;
using kv::bench::Clock;
using kv::bench::ms;
using kv::bench::p95;
using kv::bench::TimedBackend;

constexpr int kRounds = 100;
constexpr int kFramesPerPacket = 4;
constexpr std::size_t kFrameBytes = 320;
constexpr auto kFrame = 20ms;

// One counter of the floor-control benchmark's JSON output; 0 when it is not there.
double counter(const std::string& json, const std::string& name) {
  const std::size_t at = json.find("\"" + name + "\"");
  if (at == std::string::npos) return 0;
  const std::size_t colon = json.find(':', at);
  return colon == std::string::npos ? 0 : std::strtod(json.c_str() + colon + 1, nullptr);
}

// The floor-control benchmark's two 95th percentiles, measured once per run of this one.
struct Yardstick {
  double grant_to_rtp = 0;
  double capture_to_playback = 0;
};
const Yardstick& yardstick() {
  static const Yardstick y = [] {
    Yardstick out;
    FILE* pipe = popen(KV_BENCH_TALK " --benchmark_format=json 2>/dev/null", "r");
    if (pipe == nullptr) return out;
    std::string json;
    char block[4096];
    std::size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, pipe)) > 0) json.append(block, n);
    pclose(pipe);
    out.grant_to_rtp = counter(json, "grant_to_rtp_p95_ms");
    out.capture_to_playback = counter(json, "capture_to_playback_p95_ms");
    return out;
  }();
  return y;
}

// The engine on free loopback ports, logged in through the rig and connected to room
// 6006 at the rig's floor peer, its capture and playback on timed memory devices. The
// event callback confirms every audio action, as a user interface does.
class EngineRoom {
 public:
  EngineRoom() : timed(memory) {
    memory.set_capture_source(kv::test::test_tone(8000 * 120));
    kv::engine::EngineSettings own;
    own.sip_port = static_cast<std::uint16_t>(kv::test::free_loopback_port());
    own.rtp_port = static_cast<std::uint16_t>(kv::test::free_loopback_port());
    own.tbcp_port = static_cast<std::uint16_t>(kv::test::free_loopback_port());
    own.chat_port_first = kv::test::free_port_pair();
    kv::engine::set_engine_settings(own);
    t_ui_poc_setting* setting = servicePocSetting();
    std::memset(setting, 0, sizeof *setting);
    std::strcpy(setting->user_id, "13800000001");
    std::strcpy(setting->user_pwd, "bench-pw");
    std::strcpy(setting->local_ip, "127.0.0.1");
    std::strcpy(setting->sip_server_domain, "poc.test");
    kv::wave::set_backend(&timed);
    rig = std::make_unique<kv::test::EngineRig>(own.sip_port);
    rig->start_registrar_answering(200);
    sink.on_event([](int code, int, std::intptr_t) {
      if (code >= EVENT_AUDIO_PLAYER_START && code <= EVENT_AUDIO_RECORDER_STOP) {
        service_audio_action_complete();
      }
    });
    serviceEngineDmStart("127.0.0.1", rig->centre.port());
    serviceEngineStart();
  }
  ~EngineRoom() {
    room.reset();
    serviceEngineStop();
    serviceEngineDmStop();
    rig.reset();
    kv::wave::set_backend(nullptr);
  }

  bool enter() {
    if (service_login() < 1 || !sink.wait(EVENT_LOGIN_RESULT)) return false;
    int index = -1;
    if (service_session_enter_chat(&index, "6006") != 0) return false;
    for (int i = 0; i < 3; ++i) {
      if (!rig->floor.next_app()) return false;
    }
    int rtcp = 0;
    kv::media::with_session(1, [&](rtp_session_db_t& e) {
      if (e.channel) rtcp = e.channel->local_rtcp_port();
    });
    room = std::make_unique<kv::test::RoomServer>(rig->floor, rtcp - 1);
    const std::size_t mark = sink.count();
    room->send(MEDIA_CONTROL_CONNECT_OK);
    kv::test::SeenEvent seen;
    return sink.wait(EVENT_MEDIA_STATE_CONNECT, &seen, 20s, mark) && seen.wParam == 0;
  }
  int engine_rtp_port() {
    int port = 0;
    kv::media::with_session(1, [&](rtp_session_db_t& e) {
      if (e.channel) port = e.channel->local_rtp_port();
    });
    return port;
  }

  kv::wave::MemoryBackend memory{{{}}, {{}}};
  TimedBackend timed;
  kv::test::EventSink sink;
  std::unique_ptr<kv::test::EngineRig> rig;
  std::unique_ptr<kv::test::RoomServer> room;
};

void report(benchmark::State& state, const char* name, double ours, double floor) {
  state.counters[std::string(name) + "_p95_ms"] = ours;
  state.counters["floor_p95_ms"] = floor;
  state.counters["above_ms"] = ours - floor;
  state.counters["ratio"] = floor > 0 ? ours / floor : 0;
  state.SetLabel("goal: above_ms <= 10");
}

void BM_RoomGrantToFirstRtp(benchmark::State& state) {
  const double floor = yardstick().grant_to_rtp;
  EngineRoom e;
  if (!e.enter()) {
    state.SkipWithError("the room did not connect");
    return;
  }
  std::vector<double> latency;
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      service_media_talk_request(1);
      std::optional<kv::test::AppPacket> request;
      while ((request = e.rig->floor.next_app()) && request->subtype != MEDIA_CONTROL_REQUEST) {
      }
      if (!request) {
        state.SkipWithError("no talk request");
        return;
      }
      const std::size_t mark = e.sink.count();
      const auto granted = Clock::now();
      e.room->grant();
      Clock::time_point arrived;
      std::optional<kv::test::Bytes> d;
      while ((d = e.rig->floor.sockets().recv_rtp(5000, arrived)) && (*d)[0] == 0xFF) {
      }
      if (!d) {
        state.SkipWithError("no RTP after the grant");
        return;
      }
      latency.push_back(ms(arrived - granted));
      service_media_talk_release(1);
      if (!e.sink.wait(EVENT_AUDIO_RECORDER_STOP, nullptr, 20s, mark)) {
        state.SkipWithError("capture did not stop");
        return;
      }
      // The releases and what capture sent before it stopped.
      e.rig->floor.collect(30);
      while (e.rig->floor.sockets().recv_rtp(0)) {
      }
    }
  }
  report(state, "grant_to_rtp", p95(latency), floor);
}
BENCHMARK(BM_RoomGrantToFirstRtp)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RoomCaptureToPlayback(benchmark::State& state) {
  const double floor = yardstick().capture_to_playback;
  EngineRoom e;
  if (!e.enter()) {
    state.SkipWithError("the room did not connect");
    return;
  }
  e.room->listen("8001", "carol");
  std::atomic<bool> done{false};
  std::thread echo([&] {
    const int port = e.engine_rtp_port();
    while (!done) {
      auto d = e.rig->floor.sockets().recv_rtp(5);
      if (!d || d->size() < 12 || (*d)[0] == 0xFF) continue;
      for (int i = 0; i < 4; ++i) (*d)[8 + i] = static_cast<std::uint8_t>(8001u >> (24 - 8 * i));
      e.rig->floor.sockets().send_rtp(port, *d);
    }
  });
  const std::vector<std::int16_t> pcm = kv::test::test_tone(8000 * 20);
  std::vector<Clock::time_point> handed;
  for (auto _ : state) {
    const auto start = Clock::now();
    for (std::size_t f = 0; handed.size() < (kRounds + 4) * kFramesPerPacket; ++f) {
      std::this_thread::sleep_until(start + kFrame * (f + 1));
      handed.push_back(Clock::now());
      service_audio_recorder_data(pcm.data() + (f * 160) % (pcm.size() - 160), 320);
    }
    for (int i = 0; i < 2000 && e.timed.writes().size() < kRounds; ++i) {
      std::this_thread::sleep_for(1ms);
    }
  }
  done = true;
  echo.join();
  std::vector<double> latency;
  std::size_t played = 0;
  for (const auto& w : e.timed.writes()) {
    const std::size_t f = played / kFrameBytes;
    played += w.bytes;
    if (f + kFramesPerPacket > handed.size()) break;
    latency.push_back(ms(w.at - (handed[f] - kFrame)));
  }
  if (latency.size() < kRounds) {
    state.SkipWithError("playback fell short");
    return;
  }
  state.counters["packets"] = static_cast<double>(latency.size());
  report(state, "capture_to_playback", p95(latency), floor);
}
BENCHMARK(BM_RoomCaptureToPlayback)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
