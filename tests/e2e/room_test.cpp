// A chat room end to end: the engine logs in through the rig, enters a room that the
// media dispatch server places at the floor peer, talks once (the memory devices
// capture a tone), releases, leaves and logs out. The peer judges what arrives with
// its own readers.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "engine/service_session.h"
#include "kestrivox/ui_events.h"
#include "media/audio/audio_recorder.h"
#include "media/media_control.h"
#include "media/media_session_table.h"
#include "platform/audio/wave_device.h"
#include "platform/audio/wave_memory.h"
#include "support/engine_rig.h"
#include "support/loopback.h"
#include "tests/engine/engine_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::FloorPeer;
using kv::test::SeenEvent;

// An even port whose odd neighbour is free too, for a room's RTP and RTCP.
int free_port_pair() {
  for (int tries = 0; tries < 200; ++tries) {
    int port = 0;
    const int a = kv::test::bind_loopback(SOCK_DGRAM, &port);
    if (a < 0) continue;
    ::close(a);
    port &= ~1;
    if (port < 1024 || port > 65000) continue;
    int even = port;
    int odd = port + 1;
    const int e = kv::test::bind_loopback(SOCK_DGRAM, &even);
    const int o = kv::test::bind_loopback(SOCK_DGRAM, &odd);
    if (e >= 0) ::close(e);
    if (o >= 0) ::close(o);
    if (e >= 0 && o >= 0) return port;
  }
  return -1;
}

std::vector<std::int16_t> tone(std::size_t samples) {
  std::vector<std::int16_t> pcm(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    pcm[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * i / 8000.0));
  }
  return pcm;
}

int engine_rtcp_port(int index) {
  int port = 0;
  kv::media::with_session(index, [&](rtp_session_db_t& e) {
    if (e.channel) port = e.channel->local_rtcp_port();
  });
  return port;
}

// The next RTP packet from the engine, keep-alives passed over.
std::optional<kv::test::RtpPacket> next_rtp(FloorPeer& peer) {
  for (;;) {
    const auto d = peer.sockets().recv_rtp(5000);
    if (!d) return std::nullopt;
    if (d->size() >= 4 && (*d)[0] == 0xFF) continue;
    return kv::test::parse_rtp(*d);
  }
}

class Room : public kv::test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    kv::engine::EngineSettings own = kv::engine::engine_settings();
    own.chat_port_first = free_port_pair();
    ASSERT_GT(own.chat_port_first, 0);
    kv::engine::set_engine_settings(own);
    backend.set_capture_source(tone(8000 * 3));
    kv::wave::set_backend(&backend);
    rig = std::make_unique<kv::test::EngineRig>(own.sip_port);
    // The user interface's part in the audio actions: it confirms each one; the device
    // has not moved yet when the recorder start is raised.
    sink.on_event([this](int code, int, std::intptr_t) {
      if (code == EVENT_AUDIO_RECORDER_START)
        recorder_ran_first = audio_recorder_wavein_is_running();
      if (code >= EVENT_AUDIO_PLAYER_START && code <= EVENT_AUDIO_RECORDER_STOP) {
        service_audio_action_complete();
      }
    });
    serviceEngineDmStart("127.0.0.1", rig->centre.port());
    serviceEngineStart();
  }
  void TearDown() override {
    EngineTest::TearDown();
    rig.reset();
    kv::wave::set_backend(nullptr);
  }
  void send(int subtype) { rig->floor.send_app(engine_rtcp_port(1), subtype, ++sequence); }
  std::string dump() {
    std::string text = "events:";
    for (const SeenEvent& e : sink.events()) {
      char one[160];
      std::snprintf(one, sizeof one, " 0x%X/%d/%s", e.code, e.wParam, e.line.c_str());
      text += one;
    }
    return text;
  }

  kv::wave::MemoryBackend backend{{{}}, {{}}};
  std::unique_ptr<kv::test::EngineRig> rig;
  std::atomic<int> recorder_ran_first{-1};
  std::uint32_t sequence = 0;
};

TEST_F(Room, LoginEnterTalkReleaseLeaveLogout) {
  rig->start_registrar("registrar_login.xml");
  ASSERT_GE(service_login(), 1);
  SeenEvent seen;
  ASSERT_TRUE(sink.wait(EVENT_LOGIN_RESULT, &seen)) << dump();
  ASSERT_EQ(seen.wParam, 0);

  // Entering: the dispatch server is asked for the room, the peer hears the connect.
  int index = -1;
  ASSERT_EQ(service_session_enter_chat(&index, "6006"), 0);
  EXPECT_EQ(index, 1);
  EXPECT_STREQ(service_get_sessionCode_by_sessionId(1), "6006");
  EXPECT_EQ(service_get_sessionId_by_sessionCode("6006"), 1);
  ASSERT_TRUE(rig->media.wait_requests(1));
  const auto asked = rig->media.requests()[0];
  EXPECT_NE(std::string(asked.begin(), asked.end()).find("6006"), std::string::npos);
  std::vector<int> connects;
  for (int i = 0; i < 3; ++i) {
    const auto p = rig->floor.next_app();
    ASSERT_TRUE(p) << dump();
    connects.push_back(p->subtype);
  }
  EXPECT_EQ(connects, std::vector<int>(3, MEDIA_CONTROL_CONNECT));
  const int local = kv::engine::engine_settings().chat_port_first;
  EXPECT_EQ(engine_rtcp_port(1), local + 1) << "the room's first port pair";
  std::size_t mark = sink.count();
  send(MEDIA_CONTROL_CONNECT_OK);
  ASSERT_TRUE(sink.wait(EVENT_MEDIA_STATE_CONNECT, &seen, 20s, mark)) << dump();
  EXPECT_EQ(seen.wParam, 0);
  EXPECT_EQ(seen.line, "1") << "lParam the session index";

  // Talk: the request reaches the peer, its grant opens capture, speech follows as RTP.
  mark = sink.count();
  ASSERT_EQ(service_media_talk_request(1), 0);
  std::optional<kv::test::AppPacket> request;
  while ((request = rig->floor.next_app()) && request->subtype != MEDIA_CONTROL_REQUEST) {
  }
  ASSERT_TRUE(request) << dump();
  send(MEDIA_CONTROL_GRANTED);
  ASSERT_TRUE(sink.wait(EVENT_MEDIA_STATE_GRANTED, &seen, 20s, mark)) << dump();
  EXPECT_EQ(seen.wParam, 1);
  ASSERT_TRUE(sink.wait(EVENT_AUDIO_RECORDER_START, &seen, 20s, mark)) << dump();
  const auto rtp = next_rtp(rig->floor);
  ASSERT_TRUE(rtp) << "no speech reached the peer; " << dump();
  EXPECT_EQ(rtp->payload_type, 104);
  EXPECT_EQ(kv::test::amr_payload_frames(rtp->payload).size(), 4u) << "80 ms a packet";
  EXPECT_EQ(recorder_ran_first.load(), 0) << "0x73F is raised before capture opens";

  // Release: the floor is given back at once, capture closes, the peer hears it.
  mark = sink.count();
  ASSERT_EQ(service_media_talk_release(1), 0);
  ASSERT_TRUE(sink.wait(EVENT_MEDIA_STATE_IDLE, &seen, 20s, mark)) << dump();
  EXPECT_EQ(seen.wParam, 1);
  EXPECT_EQ(seen.line, "IDLE");
  ASSERT_TRUE(sink.wait(EVENT_AUDIO_RECORDER_STOP, &seen, 20s, mark)) << dump();
  std::optional<kv::test::AppPacket> release;
  while ((release = rig->floor.next_app()) && release->subtype != MEDIA_CONTROL_RELEASE) {
  }
  ASSERT_TRUE(release);

  // Leaving: the peer hears the disconnect, the user interface 0x749 with the index.
  mark = sink.count();
  EXPECT_EQ(service_session_exit_chat(1), 0);
  ASSERT_TRUE(sink.wait(EVENT_MEDIA_STATE_DISCONNECT, &seen, 20s, mark)) << dump();
  EXPECT_EQ(seen.wParam, 0);
  EXPECT_EQ(seen.line, "1");
  std::optional<kv::test::AppPacket> bye;
  while ((bye = rig->floor.next_app()) && bye->subtype != MEDIA_CONTROL_DISCONNECT) {
  }
  EXPECT_TRUE(bye);
  EXPECT_STREQ(service_get_sessionCode_by_sessionId(1), "6006") << "codes outlive their session";

  mark = sink.count();
  EXPECT_EQ(service_logout(), 0);
  ASSERT_TRUE(sink.wait(EVENT_LOGOUT_RESULT, &seen, 20s, mark)) << dump();
  EXPECT_EQ(seen.wParam, 0);
}

// A room the server drops: 0x749 comes on the media thread, and a new entry and the
// engine's stop from that callback both finish (the stop runs once the callback returned).
TEST_F(Room, EnterAndStopFromTheMediaThreadsDisconnectFinish) {
  rig->start_registrar("registrar_login.xml");
  ASSERT_GE(service_login(), 1);
  ASSERT_TRUE(sink.wait(EVENT_LOGIN_RESULT)) << dump();
  int index = -1;
  ASSERT_EQ(service_session_enter_chat(&index, "6006"), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig->floor.next_app()) << dump();
  send(MEDIA_CONTROL_CONNECT_OK);
  ASSERT_TRUE(sink.wait(EVENT_MEDIA_STATE_CONNECT)) << dump();

  const auto test_thread = std::this_thread::get_id();
  std::atomic<int> entered{-2};
  std::atomic<bool> other_thread{false};
  sink.on_event([&](int code, int, std::intptr_t) {
    if (code != EVENT_MEDIA_STATE_DISCONNECT) return;
    other_thread = std::this_thread::get_id() != test_thread;
    int again = -1;
    entered = service_session_enter_chat(&again, "7007");
    serviceEngineStop();
  });
  send(MEDIA_CONTROL_CONNECT_FAIL);
  ASSERT_TRUE(sink.wait(EVENT_MEDIA_STATE_DISCONNECT)) << dump();
  EXPECT_TRUE(other_thread.load());
  EXPECT_EQ(entered.load(), 0);
  serviceEngineStop();  // waits for the one the callback handed over
  EXPECT_EQ(serviceEngineState(), 0);
  ASSERT_TRUE(rig->media.wait_requests(2));
  const auto asked = rig->media.requests()[1];
  EXPECT_NE(std::string(asked.begin(), asked.end()).find("7007"), std::string::npos);
  EXPECT_STREQ(service_get_sessionCode_by_sessionId(1), "7007");
  sink.on_event(nullptr);
}

// Refused entries send nothing and leave the port counter where it was; accepted ones
// take a new pair each, starting over before a pair would leave the port range.
TEST_F(Room, EntriesAreCheckedAndTakePortPairsInTurn) {
  int index = -1;
  EXPECT_EQ(service_session_enter_chat(nullptr, "6006"), -1);
  EXPECT_EQ(service_session_enter_chat(&index, nullptr), -1);
  EXPECT_EQ(service_session_enter_chat(&index, "123456789012"), -1) << "12 characters";
  EXPECT_EQ(index, -1);
  EXPECT_TRUE(rig->media.requests().empty());
  const int first = kv::engine::engine_settings().chat_port_first;
  EXPECT_EQ(kv::engine::take_chat_port(), first) << "no refused entry took a port pair";
  EXPECT_EQ(kv::engine::take_chat_port(), first + 2);
  EXPECT_EQ(kv::engine::take_chat_port(), first + 4);
  {
    std::lock_guard lock(kv::engine::facade_lock());
    kv::engine::facade_state().next_chat_port = 65534;
  }
  EXPECT_EQ(kv::engine::take_chat_port(), 65534) << "RTCP on 65535 still fits";
  EXPECT_EQ(kv::engine::take_chat_port(), first) << "65536 would pass the range";
  serviceEngineStart();
  EXPECT_EQ(kv::engine::take_chat_port(), first + 2) << "a second start keeps the counter";
}

}  // namespace
