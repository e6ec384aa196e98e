// Floor control against a floor peer on loopback: the state machine's 25 cells, the
// received packets, the sent packets and their repetitions as the peer times them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "floor_fixture.h"
#include "media/media_control_wire.h"
#include "media/media_keepalive.h"
#include "pass_watch.h"
#include "support/amr_storage.h"

namespace {

using namespace floor_test;
using kv::test::build_app;
using kv::test::user_mark_bytes;
using Lines = std::vector<std::string>;

class FloorTest : public FloorFixture {};

// Static: a pass may still call it just after its timer was killed.
kv::test::PassWatch g_passes;

// One cell of the floor state machine, written from its description.
struct Cell {
  int state;
  int input;
  int is_timeout;
  bool chat;
  int next;
  int result;
  Lines audio;
  Lines events;  // of session 1
};

TEST_F(FloorTest, StateMachineCells) {
  FloorPeer call_peer;
  FloorPeer chat_peer;
  open(1, call_peer, false);
  open(2, chat_peer, true);
  const Lines grant = {"recorder_start", "recorder_timeout_reset"};
  const Cell cells[] = {
      // 0 idle
      {0, 16, 0, false, 0, 0, {}, {}},
      {0, 17, 0, false, 1, 0, grant, {"granted"}},
      {0, 18, 0, false, 2, 1, {}, {}},
      {0, 32, 0, false, 0, 0, {}, {}},
      {0, 33, 0, false, 0, 0, {}, {}},
      // 1 talking
      {1, 16, 0, false, 0, 1, {"recorder_stop"}, {"idle(0)"}},
      {1, 17, 0, false, 1, 0, {"recorder_timeout_reset"}, {}},
      {1, 18, 0, false, 3, 1, {"player_start"}, {"listen"}},
      {1, 32, 0, false, 1, 0, {}, {}},
      {1, 33, 0, false, 1, 0, {}, {}},
      // 2 listen pending
      {2, 16, 0, false, 0, 0, {}, {"idle(0)"}},
      {2, 17, 0, false, 1, 0, grant, {"granted"}},
      {2, 18, 0, false, 2, 0, {}, {}},
      {2, 32, 0, false, 3, 1, {"player_start"}, {"listen"}},
      {2, 33, 0, false, 0, 0, {}, {"idle(0)"}},
      // 3 listening
      {3, 16, 0, false, 4, 1, {"player_stop"}, {}},
      {3, 17, 0, false, 1, 0, grant, {"granted"}},
      {3, 18, 0, false, 3, 1, {}, {}},
      {3, 32, 0, false, 3, 1, {"player_timeout_reset"}, {}},
      {3, 33, 0, false, 0, 0, {}, {"idle(0)"}},
      // 4 listen ending
      {4, 16, 0, false, 4, 0, {}, {}},
      {4, 17, 0, false, 1, 0, grant, {"granted"}},
      {4, 18, 0, false, 2, 1, {}, {}},
      {4, 32, 0, false, 4, 1, {}, {}},
      {4, 33, 0, false, 0, 0, {}, {"idle(0)"}},
      // Local inputs, a chat session's new speaker, an input the machine has no column for.
      {0, 17, 1, false, 1, 0, {"recorder_start"}, {"granted"}},
      {1, 16, 1, false, 0, 1, {}, {"idle(1)"}},
      {1, 17, 1, false, 1, 0, {}, {}},
      {3, 18, 0, true, 3, 1, {}, {"listen"}},
      {2, 99, 0, false, 2, 0, {}, {}},
  };
  for (const Cell& c : cells) {
    const int s = c.chat ? 2 : 1;
    SCOPED_TRACE("state " + std::to_string(c.state) + " input " + std::to_string(c.input) +
                 " isTimeout " + std::to_string(c.is_timeout) + (c.chat ? " chat" : ""));
    set_entry(s, [&](rtp_session_db_t& e) { e.controlState = kv::media::FloorState(c.state); });
    audio_log().take();
    event_log().take();
    EXPECT_EQ(media_control_sm({static_cast<std::uint16_t>(s), static_cast<std::uint16_t>(c.input),
                                c.is_timeout}),
              c.result);
    EXPECT_EQ(floor_state(s), c.next);
    EXPECT_EQ(audio_log().take(), c.audio);
    Lines events;
    for (const auto& e : c.events) events.push_back(e + at(s));
    EXPECT_EQ(event_log().take(), events);
  }
  EXPECT_EQ(media_control_sm({7, 16, 0}), 0) << "no entry";
}

TEST_F(FloorTest, PlaybackTimeOutLetsTheNextPacketPlayAgain) {
  FloorPeer peer;
  open(1, peer, false);
  ASSERT_NE(audio_callbacks().listen_release.load(), nullptr);
  set_entry(1, [](rtp_session_db_t& e) { e.controlState = kv::media::FloorState::listen_pending; });
  ASSERT_EQ(media_control_sm({1, MEDIA_CONTROL_RTP, 0}), 1);
  event_log().take();
  audio_log().take();
  audio_callbacks().listen_release.load()(1);
  EXPECT_EQ(floor_state(1), 0);
  EXPECT_EQ(event_log().take(), Lines{"idle(0)@1"});
  EXPECT_EQ(media_control_sm({1, MEDIA_CONTROL_RTP, 0}), 1);
  EXPECT_EQ(floor_state(1), 3);
  EXPECT_EQ(audio_log().take(), Lines{"player_start"});
  EXPECT_EQ(event_log().take(), Lines{"listen@1"});
  // The flag was cleared: after the next idle, a packet no longer plays.
  audio_callbacks().listen_release.load()(0);
  EXPECT_EQ(floor_state(1), 0);
  EXPECT_EQ(media_control_sm({1, MEDIA_CONTROL_RTP, 0}), 0);
  EXPECT_EQ(floor_state(1), 0);
}

// A `granted` handler that releases at once: the release's input runs after the grant's.
std::atomic<bool> g_release_on_grant{false};
void release_on_grant(int s) {
  event_log().add("granted" + at(s));
  if (g_release_on_grant) media_send_release(s);
}

TEST_F(FloorTest, AGrantedHandlerMayRelease) {
  media_event_callbacks events = logging_events();
  events.granted = release_on_grant;
  media_register_callbacks(&events);
  g_release_on_grant = true;
  FloorPeer peer;
  open(1, peer, false);
  ASSERT_EQ(media_control_sm({1, MEDIA_CONTROL_INPUT_GRANTED, 0}), 0);
  g_release_on_grant = false;
  EXPECT_EQ(floor_state(1), 0);
  EXPECT_EQ(event_log().take(), (Lines{"granted@1", "idle(0)@1"}));
}

TEST_F(FloorTest, ReleaseCallbacksGoToTheSessionThatStartedTheDevice) {
  FloorPeer first;
  FloorPeer second;
  open(1, first, false);
  open(2, second, false);
  ASSERT_NE(audio_callbacks().talk_release.load(), nullptr);
  ASSERT_EQ(media_control_sm({1, MEDIA_CONTROL_INPUT_GRANTED, 0}), 0);  // recorder for 1
  ASSERT_EQ(media_control_sm({2, MEDIA_CONTROL_INPUT_LISTEN, 0}), 1);   // 2 named last
  event_log().take();
  audio_callbacks().talk_release.load()(1);
  for (int i = 0; i < 3; ++i) {
    const auto p = first.next_app();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->subtype, MEDIA_CONTROL_RELEASE);
  }
  EXPECT_EQ(event_log().take(), Lines{"idle(1)@1"});
  EXPECT_EQ(floor_state(2), 2);
  EXPECT_FALSE(second.next_app(200));
}

TEST_F(FloorTest, ListenThenRtpOverTheSocketsPlaysThePacket) {
  FloorPeer peer;
  open(1, peer, false);
  const int rtcp = engine_port(1, true);
  peer.send_app(rtcp, MEDIA_CONTROL_LISTEN, 1, user_mark_bytes("8001", "carol"));
  // The queue notice comes after the LISTEN on the same socket: once it is seen, the
  // LISTEN was taken.
  peer.send_app(rtcp, MEDIA_CONTROL_QUEUE, 2, {0, 0});
  ASSERT_TRUE(event_log().wait_for("in_queue@1"));
  EXPECT_EQ(floor_state(1), 2);
  const Bytes payload = {0x10, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  peer.sockets().send_rtp(engine_port(1, false),
                          kv::test::build_rtp(false, 104, 1, 1600, 9, payload));
  ASSERT_TRUE(event_log().wait_for("listen@1"));
  EXPECT_EQ(floor_state(1), 3);
  EXPECT_EQ(event_log().lines(), (Lines{"in_queue@1", "listen@1"}));
  Bytes frames;
  g_passes.until([&] {
    std::uint8_t* data = nullptr;
    const int n = RecvQueue_Get(&data);
    if (n <= 0) return false;
    frames.assign(data, data + n);
    std::free(data);
    return true;
  });
  ASSERT_EQ(frames.size(), 14u);
  EXPECT_EQ(frames[0], 0x0C);
  char id[12];
  char name[19];
  ASSERT_EQ(media_get_current_speaker(1, id, name), 1);
  EXPECT_STREQ(id, "8001");
  EXPECT_STREQ(name, "carol");
}

}  // namespace
