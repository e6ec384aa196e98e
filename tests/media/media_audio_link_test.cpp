// The media layer and the audio machine joined, talking to a floor peer over loopback:
// the memory wave devices capture espeak-ng's sentence and play what the peer sends,
// and a test action callback opens and closes them as the facade does.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <thread>

#include "audio/amr_reference.h"
#include "floor_fixture.h"
#include "media/audio/audio_manager.h"
#include "media/audio/audio_recorder.h"
#include "platform/audio/wave_memory.h"
#include "support/media_speech.h"
#include "support/talk_rig.h"

namespace {

namespace fs = std::filesystem;
using namespace floor_test;
using kv::test::AudioActions;
using kv::test::TalkRig;
using kv::test::user_mark_bytes;
using Lines = std::vector<std::string>;

constexpr unsigned kScale = 10;

std::chrono::nanoseconds fast(std::chrono::nanoseconds d) { return kv::clock::scaled(d); }

// Bounded wait for a state that the engine's threads reach on their own.
template <class Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class TalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::clock::set_time_scale(kScale);
    rig_.emplace(backend_, kOwnId, &logging_events());
    ASSERT_TRUE(rig_->codecs());
    event_log().take();
  }
  void TearDown() override {
    rig_.reset();
    kv::clock::set_time_scale(1);
  }

  // Opens chat session 1 towards the peer and answers its connect.
  void connect(FloorPeer& peer) {
    ASSERT_TRUE(TalkRig::open(1, peer, true));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.next_app());
    send(peer, MEDIA_CONTROL_CONNECT_OK);
    ASSERT_TRUE(event_log().wait_for("connect(0)@1"));
    event_log().take();
  }
  // A server packet with a sequence word of its own.
  void send(FloorPeer& peer, int subtype, const Bytes& data = {}) {
    peer.send_app(TalkRig::engine_port(1, true), subtype, ++sequence_, data);
  }

  kv::wave::MemoryBackend backend_{{{}}, {{}}, fast};
  std::optional<TalkRig> rig_;
  std::uint32_t sequence_ = 0;
};

TEST_F(TalkTest, SpeechGoesOutOnTheGrantAndThePeersSpeechPlays) {
  ASSERT_TRUE(kv::test::speech_tools_present());
  const auto spoken = kv::test::speech_8k("the floor is granted, speak now", 0.5);
  ASSERT_GT(spoken.size(), 16000u);
  backend_.set_capture_source(spoken);
  FloorPeer peer;
  connect(peer);

  // Talk: the request, the peer's grant, capture, speech.
  ASSERT_EQ(media_send_request(1), 0);
  const auto request = peer.next_app();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->subtype, MEDIA_CONTROL_REQUEST);
  send(peer, MEDIA_CONTROL_GRANTED);
  ASSERT_TRUE(event_log().wait_for("granted@1"));
  event_log().take();
  const std::size_t frames = spoken.size() / 160;
  std::vector<Bytes> sent;
  for (std::size_t n = 0; sent.size() < frames; ++n) {
    SCOPED_TRACE(n);
    const auto p = kv::test::next_engine_rtp(peer);
    ASSERT_TRUE(p) << sent.size() << " of " << frames << " frames arrived";
    EXPECT_EQ(p->marker, n == 0) << "only the burst's first packet is marked";
    EXPECT_EQ(p->payload_type, 104);
    const auto some = kv::test::amr_payload_frames(p->payload);
    ASSERT_EQ(some.size(), 4u);
    sent.insert(sent.end(), some.begin(), some.end());
  }
  sent.resize(frames);
  EXPECT_EQ(AudioActions::get().take(), std::vector<int>{AUDIO_ACTION_RECORDER_START});

  // Release: the talk ends here at once, then the peer hears of it.
  ASSERT_EQ(media_send_release(1), 0);
  EXPECT_EQ(event_log().take(), Lines{"idle(0)@1"});
  for (int i = 0; i < 3; ++i) {
    const auto p = peer.next_app();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->subtype, MEDIA_CONTROL_RELEASE);
  }
  ASSERT_TRUE(AudioActions::get().wait_for(AUDIO_ACTION_RECORDER_STOP));
  EXPECT_EQ(audio_recorder_wavein_is_running(), 0);

  const fs::path dir = fs::temp_directory_path() / ("kv-talk-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto decoded = kv::test::ffmpeg_decode_amr(sent, dir.string());
  fs::remove_all(dir);
  EXPECT_EQ(decoded.size(), frames * 160);
  const auto m = kv::test::match_speech(spoken, decoded);
  EXPECT_TRUE(m.good()) << m.loud_matched << " of " << m.loud << " loud frames, " << m.quiet_matched
                        << " of " << m.quiet << " quiet frames matched";

  // Listen: another speaker holds the floor and speaks; its frames play as opencore
  // decodes them.
  AudioActions::get().take();
  send(peer, MEDIA_CONTROL_LISTEN, user_mark_bytes("8001", "carol"));
  const auto theirs = kv::test::amr_encode(kv::test::test_tone(160 * 40), 7);
  for (std::size_t at = 0; at < theirs.size(); at += 4) {
    const std::vector<Bytes> four(theirs.begin() + static_cast<std::ptrdiff_t>(at),
                                  theirs.begin() + static_cast<std::ptrdiff_t>(at + 4));
    peer.sockets().send_rtp(
        TalkRig::engine_port(1, false),
        kv::test::build_rtp(at == 0, 104, static_cast<std::uint16_t>(100 + at / 4),
                            static_cast<std::uint32_t>(9000 + 400 * at), FloorPeer::kServerSsrc,
                            kv::test::amr_payload(four, 0x70)));
    kv::clock::sleep_for(80ms);
  }
  const auto want = kv::test::amr_decode(theirs);
  ASSERT_TRUE(backend_.wait_played(want.size(), 20s));
  EXPECT_EQ(backend_.played_pcm(), want);
  EXPECT_EQ(event_log().take(), Lines{"listen@1"});
  EXPECT_EQ(TalkRig::floor_state(1), 3);

  // The floor is free again: playback drains and ends, and the session is idle.
  send(peer, MEDIA_CONTROL_IDLE);
  ASSERT_TRUE(event_log().wait_for("idle(0)@1"));
  EXPECT_EQ(TalkRig::floor_state(1), 0);
  EXPECT_EQ(AudioActions::get().take(),
            (std::vector<int>{AUDIO_ACTION_PLAYER_START, AUDIO_ACTION_PLAYER_STOP}));
}

// A call's provisional grant that the server never confirms: the audio machine repeats
// the request through the media layer, then ends the talk, and floor control releases.
TEST_F(TalkTest, AnUnconfirmedCallTalkRepeatsItsRequestThenReleases) {
  FloorPeer peer;
  ASSERT_TRUE(TalkRig::open(0, peer, false));
  ASSERT_EQ(media_send_request(0), 0);
  EXPECT_EQ(event_log().take(), Lines{"granted@0"});
  ASSERT_TRUE(event_log().wait_for("idle(1)@0"));
  std::vector<int> subtypes;
  while (const auto p = peer.next_app(500)) subtypes.push_back(p->subtype);
  // The request goes three times, and so does each of its five repeats; then the
  // releases.
  std::vector<int> want(3 + 5 * 3, MEDIA_CONTROL_REQUEST);
  want.insert(want.end(), 3, MEDIA_CONTROL_RELEASE);
  EXPECT_EQ(subtypes, want);
  EXPECT_TRUE(kv::test::next_engine_rtp(peer)) << "capture ran while the grant lasted";
  EXPECT_EQ(AudioActions::get().take(),
            (std::vector<int>{AUDIO_ACTION_RECORDER_START, AUDIO_ACTION_RECORDER_STOP}));
  EXPECT_EQ(TalkRig::floor_state(0), 0);
}

// Talk requests and releases on a caller's thread while the peer grants, frees and
// speaks, against the media thread, the audio thread and the devices' threads.
TEST_F(TalkTest, RequestsAndReleasesFromACallerAgainstTheEnginesThreads) {
  backend_.set_capture_source(kv::test::test_tone(160 * 2000));
  FloorPeer peer;
  connect(peer);
  const int rtp = TalkRig::engine_port(1, false);
  const auto theirs = kv::test::amr_encode(kv::test::test_tone(160 * 8), 7);
  std::atomic<bool> done{false};
  std::atomic<int> captured{0};
  std::thread server([&] {
    std::uint16_t seq = 0;
    std::uint32_t ts = 0;
    int turn = 0;
    while (!done) {
      while (const auto d = peer.sockets().recv_rtp(0)) {
        if (d->size() > 12 && (*d)[0] != 0xFF) ++captured;
      }
      const auto p = peer.next_app(5);
      if (!p) continue;
      ++turn;
      if (p->subtype == MEDIA_CONTROL_REQUEST) send(peer, MEDIA_CONTROL_GRANTED);
      if (p->subtype != MEDIA_CONTROL_RELEASE) continue;
      if (turn % 3 != 0) {
        send(peer, MEDIA_CONTROL_IDLE);
      } else {
        // Someone else takes the floor and speaks; the player's time-out ends it.
        send(peer, MEDIA_CONTROL_LISTEN, user_mark_bytes("8001", "carol"));
        for (std::size_t at = 0; at < theirs.size(); at += 4) {
          const std::vector<Bytes> four(theirs.begin() + static_cast<std::ptrdiff_t>(at),
                                        theirs.begin() + static_cast<std::ptrdiff_t>(at + 4));
          peer.sockets().send_rtp(
              rtp, kv::test::build_rtp(at == 0, 104, ++seq, ts += 1600, FloorPeer::kServerSsrc,
                                       kv::test::amr_payload(four, 0x70)));
        }
      }
    }
  });
  std::thread caller([] {
    for (int i = 0; i < 30; ++i) {
      media_send_request(1);
      kv::clock::sleep_for(std::chrono::milliseconds(60 * (i % 4)));
      media_send_release(1);
      kv::clock::sleep_for(30ms);
    }
  });
  caller.join();
  done = true;
  server.join();

  // With the peer silent, a last release leaves nothing talking or playing, and the
  // next talk runs as the first did.
  media_send_release(1);
  EXPECT_TRUE(eventually([] {
    return audio_manager_get_state() == AUDIO_STATE_IDLE && audio_recorder_wavein_is_running() == 0;
  }));
  EXPECT_GT(captured.load(), 0) << "capture ran during the talks";
  EXPECT_GT(backend_.counts().in_opens, 1);
  EXPECT_GT(backend_.counts().out_opens, 0);
  peer.collect(200);
  while (peer.sockets().recv_rtp(0)) {
  }
  ASSERT_EQ(media_send_request(1), 0);
  const auto request = peer.next_app();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->subtype, MEDIA_CONTROL_REQUEST);
  send(peer, MEDIA_CONTROL_GRANTED);
  const auto first = kv::test::next_engine_rtp(peer);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->marker);
  ASSERT_EQ(media_send_release(1), 0);
  EXPECT_EQ(TalkRig::floor_state(1), 0);
  const auto release = peer.next_app();
  ASSERT_TRUE(release);
  EXPECT_EQ(release->subtype, MEDIA_CONTROL_RELEASE);
}

}  // namespace
