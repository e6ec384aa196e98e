#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "foundation/clock.h"
#include "loopback_call.h"
#include "media/media_engine.h"
#include "media/media_keepalive.h"
#include "pass_watch.h"
#include "support/amr_storage.h"
#include "support/media_rtp_peer.h"

namespace {

using kv::test::Bytes;
using kv::test::RtpPeer;
using namespace std::chrono_literals;

constexpr char kOwnId[] = "1234567";
constexpr std::uint32_t kOwnSsrc = 1234567;

Bytes frame_of(int mode, std::uint8_t fill) {
  Bytes f(static_cast<std::size_t>(kv::test::kAmrStorageBytes[mode]), fill);
  f[0] = kv::test::amr_storage_header(mode);
  return f;
}

// An octet-aligned payload of `count` frames of `mode`, CMR `cmr`.
Bytes payload_of(int mode, int count, std::uint8_t cmr, std::uint8_t fill) {
  Bytes p = {cmr};
  for (int j = 0; j < count; ++j) {
    p.push_back(static_cast<std::uint8_t>((j + 1 < count ? 0x84 : 0x04) + 8 * mode));
  }
  for (int j = 0; j < count; ++j) {
    const Bytes f = frame_of(mode, fill);
    p.insert(p.end(), f.begin() + 1, f.end());
  }
  return p;
}

// Static: a pass may still call it just after its timer was killed.
kv::test::PassWatch g_passes;

Bytes next_queued() { return kv::test::next_queued(g_passes); }

// Receives until a datagram that is not a keep-alive arrives.
std::optional<kv::test::RtpPacket> next_rtp(RtpPeer& peer) {
  for (;;) {
    const auto d = peer.recv_rtp();
    if (!d) return std::nullopt;
    if (d->size() >= 4 && (*d)[0] == 0xFF) continue;
    return kv::test::parse_rtp(*d);
  }
}

// Holds the media thread at the end of each pass: the media timer's callback, which runs
// after the pass's receive and release steps, waits until the test lets that pass go.
class PassGate {
 public:
  // Arms the media timer so every pass ends in the gate.
  void arm() { media_timer_set(9, on_pass, 50, 0, this); }
  // Waits (bounded) until the thread has ended `n` passes since arming.
  bool wait_passes(int n) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, 10s, [&] { return ended_ >= n; });
  }
  // Lets the thread go on past its `n`-th pass.
  void release_through(int n) {
    {
      const std::lock_guard lock(lock_);
      released_ = n;
    }
    changed_.notify_all();
  }
  // Lets the thread run freely (the timer is disarmed first).
  void open() {
    media_timer_kill(9);
    release_through(1 << 30);
  }

 private:
  static void on_pass(int, int, void* self) { static_cast<PassGate*>(self)->hold(); }
  void hold() {
    std::unique_lock lock(lock_);
    const int pass = ++ended_;
    changed_.notify_all();
    changed_.wait_for(lock, 10s, [&] { return released_ >= pass; });
  }

  std::mutex lock_;
  std::condition_variable changed_;
  int ended_ = 0;
  int released_ = 0;
};

class RtpSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::clock::set_time_scale(50);
    media_init(kOwnId);
    // The engine alone: every packet plays and no channel connects.
    media_set_floor_ops(nullptr);
    rtcp_set_app_hook(nullptr);
    media_set_chat_enable(1);
  }
  void TearDown() override {
    for (int s = 0; s < 8; ++s) rtp_media_stop(s);
    media_exit();
    media_set_floor_ops(nullptr);
    rtcp_set_app_hook(nullptr);
  }

  static media_param_t call_param(const RtpPeer& peer) { return loopback_call(peer.rtp_port()); }

  // Stopped entries are released by the media thread's next pass.
  static bool released_by_the_thread(int entry) {
    return g_passes.until([entry] {
      bool released = false;
      kv::media::with_entry(entry, [&](rtp_session_db_t& e) { released = !e.channel; });
      return released;
    });
  }

  static int local_port(int sip_index, bool rtcp = false) {
    int port = 0;
    kv::media::with_entry(kv::media::find_entry(sip_index), [&](rtp_session_db_t& e) {
      if (e.channel) port = rtcp ? e.channel->local_rtcp_port() : e.channel->local_rtp_port();
    });
    return port;
  }
};

TEST_F(RtpSessionTest, KeepalivesGoOutOnBothPortsAtStart) {
  RtpPeer peer;
  const media_param_t p = call_param(peer);
  ASSERT_EQ(rtp_media_start(0, &p), 1);
  const Bytes rtp = kv::media::keepalive_rtp(kOwnId);
  const Bytes rtcp = kv::media::keepalive_rtcp(kOwnId);
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(peer.recv_rtp(), rtp);
    EXPECT_EQ(peer.recv_rtcp(), rtcp);
  }
  media_keepalive_reset();
  EXPECT_EQ(peer.recv_rtp(), rtp);
  EXPECT_EQ(peer.recv_rtcp(), rtcp);
}

TEST_F(RtpSessionTest, KeepalivesReachOnlyEntriesInUse) {
  RtpPeer peers[3];
  for (int s = 0; s < 3; ++s) {
    const media_param_t p = call_param(peers[s]);
    ASSERT_EQ(rtp_media_start(s, &p), 1);
  }
  for (auto& peer : peers) {
    for (int round = 0; round < 2; ++round) ASSERT_TRUE(peer.recv_rtcp());
  }
  ASSERT_EQ(rtp_media_stop(1), 1);
  // Entry 1 is released by the thread's next pass; then a round is forced.
  ASSERT_TRUE(released_by_the_thread(1));
  while (peers[1].recv_rtcp(0) || peers[1].recv_rtp(0)) {
  }
  media_keepalive_reset();
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(peers[0].recv_rtcp());
    EXPECT_TRUE(peers[2].recv_rtcp());
  }
  // Entries are served in order, so entry 1 would have had its rounds before entry 2.
  EXPECT_FALSE(peers[1].recv_rtcp(0));
  EXPECT_FALSE(peers[1].recv_rtp(0));
}

TEST_F(RtpSessionTest, SentPacketsCarryFourFramesMarkerAndTimestampSteps) {
  RtpPeer peer;
  const media_param_t p = call_param(peer);
  ASSERT_EQ(rtp_media_start(0, &p), 1);
  EXPECT_EQ(rtp_amr_send(nullptr, 0, 1), 0) << "a flush sends nothing";
  // Three frames of an unfinished burst are dropped when the next burst starts.
  for (int j = 0; j < 3; ++j) EXPECT_EQ(rtp_amr_send(frame_of(7, 0x11).data(), 32, 0), 0);
  rtp_amr_set_marker(1);
  std::vector<int> results;
  for (int j = 0; j < 8; ++j)
    results.push_back(rtp_amr_send(frame_of(7, static_cast<std::uint8_t>(0x20 + j)).data(), 32, 0));
  EXPECT_EQ(results, (std::vector<int>{0, 0, 0, 129, 0, 0, 0, 129}));
  for (int j = 0; j < 4; ++j) rtp_amr_send(frame_of(1, 0x30).data(), 14, 0);
  EXPECT_EQ(media_AMR_send_mode(), 1);

  std::vector<kv::test::RtpPacket> got;
  for (int i = 0; i < 3; ++i) {
    auto packet = next_rtp(peer);
    ASSERT_TRUE(packet);
    got.push_back(*packet);
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].version, 2);
    EXPECT_EQ(got[i].payload_type, 104);
    EXPECT_EQ(got[i].ssrc, kOwnSsrc);
    EXPECT_EQ(got[i].marker, i == 0);
    EXPECT_EQ(got[i].timestamp - got[0].timestamp, 1600u * i);
    if (i > 0) {
      EXPECT_EQ(static_cast<std::uint16_t>(got[i].sequence - got[i - 1].sequence), 1);
    }
  }
  EXPECT_EQ(got[0].payload.size(), 129u);
  EXPECT_EQ(got[0].payload[0], 0x70);
  EXPECT_EQ(kv::test::amr_payload_frames(got[0].payload),
            (std::vector<Bytes>{frame_of(7, 0x20), frame_of(7, 0x21), frame_of(7, 0x22),
                                frame_of(7, 0x23)}));
  EXPECT_EQ(got[2].payload, payload_of(1, 4, 0x10, 0x30));
}

TEST_F(RtpSessionTest, AFlushLeavesAHalfFilledPacketForTheNextFrames) {
  RtpPeer peer;
  const media_param_t p = call_param(peer);
  ASSERT_EQ(rtp_media_start(0, &p), 1);
  rtp_amr_set_marker(1);
  EXPECT_EQ(rtp_amr_send(frame_of(1, 0x21).data(), 14, 0), 0);
  EXPECT_EQ(rtp_amr_send(frame_of(1, 0x22).data(), 14, 0), 0);
  EXPECT_EQ(rtp_amr_send(nullptr, 0, 1), 0);
  EXPECT_EQ(rtp_amr_send(frame_of(1, 0x23).data(), 14, 0), 0);
  EXPECT_EQ(rtp_amr_send(frame_of(1, 0x24).data(), 14, 0), 57);
  const auto packet = next_rtp(peer);
  ASSERT_TRUE(packet);
  EXPECT_TRUE(packet->marker) << "the flush left the marker for the packet";
  EXPECT_EQ(packet->payload[0], 0x10);
  EXPECT_EQ(kv::test::amr_payload_frames(packet->payload),
            (std::vector<Bytes>{frame_of(1, 0x21), frame_of(1, 0x22), frame_of(1, 0x23),
                                frame_of(1, 0x24)}));
}

// `count` storage frames of `mode`, one after the other.
Bytes frames_of(int mode, int count, std::uint8_t fill) {
  Bytes out;
  for (int j = 0; j < count; ++j) {
    const Bytes one = frame_of(mode, fill);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

TEST_F(RtpSessionTest, ReceivedPayloadsBecomeQueuedFrames) {
  RtpPeer peer;
  const media_param_t p = call_param(peer);
  ASSERT_EQ(rtp_media_start(0, &p), 1);
  const int port = local_port(0);
  ASSERT_GT(port, 0);
  Bytes truncated = payload_of(7, 4, 0x70, 0x41);
  truncated.pop_back();
  struct Case {
    const char* name;
    int mode_before;  // the receive mode a packet of that mode's CMR sets first
    std::uint32_t ssrc;
    std::uint32_t timestamp;
    Bytes payload;
    Bytes frames;  // empty: the packet is dropped
  } cases[] = {
      {"four mode-0 frames", 1, 5000, 100000, payload_of(0, 4, 0x00, 0x40), frames_of(0, 4, 0x40)},
      {"four mode-1 frames", 0, 5000, 101600, payload_of(1, 4, 0x10, 0x41), frames_of(1, 4, 0x41)},
      {"four mode-2 frames", 1, 5000, 103200, payload_of(2, 4, 0x20, 0x42), frames_of(2, 4, 0x42)},
      {"four mode-3 frames", 1, 5000, 104800, payload_of(3, 4, 0x30, 0x43), frames_of(3, 4, 0x43)},
      {"four mode-4 frames", 1, 5000, 106400, payload_of(4, 4, 0x40, 0x44), frames_of(4, 4, 0x44)},
      {"four mode-5 frames", 1, 5000, 108000, payload_of(5, 4, 0x50, 0x45), frames_of(5, 4, 0x45)},
      {"four mode-6 frames", 1, 5000, 109600, payload_of(6, 4, 0x60, 0x46), frames_of(6, 4, 0x46)},
      {"four mode-7 frames", 1, 5000, 111200, payload_of(7, 4, 0x70, 0x47), frames_of(7, 4, 0x47)},
      {"one mode-1 frame", 7, 5000, 112800, payload_of(1, 1, 0x10, 0x48), frames_of(1, 1, 0x48)},
      {"truncated mode-7 payload", 7, 5000, 114400, truncated, {}},
      {"CMR 0x75 leaves mode 1", 1, 5000, 116000, payload_of(1, 4, 0x75, 0x49),
       frames_of(1, 4, 0x49)},
      {"CMR 0x75 leaves mode 1: mode-7 frames dropped",
       1,
       5000,
       117600,
       payload_of(7, 4, 0x75, 0x4A),
       {}},
      {"CMR 0xF0 asks for mode 1", 0, 5000, 119200, payload_of(1, 1, 0xF0, 0x4B),
       frames_of(1, 1, 0x4B)},
      {"a new speaker's SSRC with older timestamps", 1, 9000, 1000, payload_of(1, 1, 0x10, 0x4C),
       frames_of(1, 1, 0x4C)},
  };
  std::uint16_t seq = 1;
  // The first packet of each case continues the stream the case before ended.
  std::uint32_t last_ssrc = 5000;
  std::uint32_t last_timestamp = 99000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A good packet of the mode before sets that receive mode (its CMR) and comes first;
    // the same follows the case, so a dropped case shows as the second one coming next.
    const Bytes sentinel =
        payload_of(c.mode_before, 1, static_cast<std::uint8_t>(c.mode_before << 4), 0x99);
    peer.send_rtp(
        port, kv::test::build_rtp(false, 104, seq++, last_timestamp + 400, last_ssrc, sentinel));
    peer.send_rtp(port, kv::test::build_rtp(false, 104, seq++, c.timestamp, c.ssrc, c.payload));
    peer.send_rtp(port,
                  kv::test::build_rtp(false, 104, seq++, c.timestamp + 400, c.ssrc, sentinel));
    EXPECT_EQ(next_queued(), frame_of(c.mode_before, 0x99));
    if (!c.frames.empty()) {
      EXPECT_EQ(next_queued(), c.frames);
    }
    EXPECT_EQ(next_queued(), frame_of(c.mode_before, 0x99));
    last_ssrc = c.ssrc;
    last_timestamp = c.timestamp + 400;
  }
}

std::mutex g_apps_lock;
std::vector<Bytes> g_apps;

void record_app(RtpSession* session, const std::uint8_t* datagram, int length) {
  EXPECT_EQ(kv::media::rtp_session_sip_index(session), 3);
  const std::lock_guard lock(g_apps_lock);
  g_apps.emplace_back(datagram, datagram + length);
}

Bytes app_packet(std::uint8_t subtype, const char* name) {
  Bytes p(12, 0);
  p[0] = static_cast<std::uint8_t>(0x80 | subtype);
  p[1] = 204;
  p[3] = 2;
  p[7] = 9;
  std::memcpy(p.data() + 8, name, 4);
  return p;
}

TEST_F(RtpSessionTest, AppPacketsReachTheHookAndNothingElseDoes) {
  g_apps.clear();
  rtcp_set_app_hook(record_app);
  RtpPeer peer;
  const media_param_t p = call_param(peer);
  ASSERT_EQ(rtp_media_start(3, &p), 1);
  const int rtcp_port = local_port(3, true);
  Bytes sr = {0x80, 200, 0, 6};
  sr.resize(28, 0);
  Bytes sr_then_app = sr;
  const Bytes app = app_packet(16, "vExO");
  sr_then_app.insert(sr_then_app.end(), app.begin(), app.end());
  Bytes version1 = app_packet(17, "vExO");
  version1[0] = 0x51;
  const struct {
    const char* name;
    Bytes datagram;
    Bytes seen;
  } cases[] = {
      {"one APP", app, app},
      {"SR only", sr, {}},
      {"version 1", version1, {}},
      {"SR then APP", sr_then_app, app},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      const std::lock_guard lock(g_apps_lock);
      g_apps.clear();
    }
    peer.send_rtcp(rtcp_port, c.datagram);
    const Bytes sentinel = app_packet(5, "end!");
    peer.send_rtcp(rtcp_port, sentinel);
    std::vector<Bytes> expected;
    if (!c.seen.empty()) expected.push_back(c.seen);
    expected.push_back(sentinel);
    std::vector<Bytes> seen;
    g_passes.until([&] {
      const std::lock_guard lock(g_apps_lock);
      seen = g_apps;
      return !seen.empty() && seen.back() == sentinel;
    });
    EXPECT_EQ(seen, expected);
  }
}

// The next RTCP datagram the engine sent that is not a keep-alive.
std::optional<Bytes> next_rtcp_sent(RtpPeer& peer) {
  const Bytes keepalive = kv::media::keepalive_rtcp(kOwnId);
  auto d = peer.recv_rtcp();
  while (d && *d == keepalive) d = peer.recv_rtcp();
  return d;
}

TEST_F(RtpSessionTest, OnlyAppPacketsLeaveTheRtcpPort) {
  RtpPeer peer;
  const media_param_t p = call_param(peer);
  ASSERT_EQ(rtp_media_start(0, &p), 1);
  const int port = local_port(0);
  // Long enough for the library's first report to be due: its 5 s interval runs on the
  // fast clock, and the share of its default upload bandwidth adds half a second.
  const auto until = kv::clock::mono_now() + kv::clock::scaled(40s);
  std::uint16_t seq = 1;
  std::uint32_t ts = 0;
  rtp_amr_set_marker(1);
  int rtcp_seen = 0;
  while (kv::clock::mono_now() < until) {
    for (int j = 0; j < 4; ++j) rtp_amr_send(frame_of(1, 0x10).data(), 14, 0);
    peer.send_rtp(port, kv::test::build_rtp(false, 104, seq++, ts += 1600, 777,
                                            payload_of(1, 4, 0x10, 0x20)));
    while (const auto d = peer.recv_rtcp(0)) {
      ++rtcp_seen;
      ASSERT_GE(d->size(), 2u);
      EXPECT_EQ((*d)[1], 204) << "an RTCP packet that is not APP left the port";
    }
    while (peer.recv_rtp(0)) {
    }
    std::uint8_t* data = nullptr;
    while (RecvQueue_Get(&data) > 0) std::free(data);
    kv::clock::sleep_for(20ms);
  }
  RtpSession* session = nullptr;
  kv::media::with_entry(0, [&](rtp_session_db_t& e) { session = e.session(); });
  rtp_send_app(session, 1, "vExO", nullptr, 0);
  const std::uint8_t mark[4] = {1, 2, 3, 4};
  rtp_send_app(session, 9, "104", mark, 4);
  // A periodic keep-alive may fall due between the loop's last read and these sends.
  EXPECT_EQ(next_rtcp_sent(peer),
            (Bytes{0x81, 204, 0, 2, 0x00, 0x12, 0xD6, 0x87, 'v', 'E', 'x', 'O'}));
  EXPECT_EQ(next_rtcp_sent(peer),
            (Bytes{0x89, 204, 0, 3, 0x00, 0x12, 0xD6, 0x87, '1', '0', '4', 0, 1, 2, 3, 4}));
  EXPECT_GE(rtcp_seen, 2) << "the keep-alives at least";
}

std::atomic<int> g_apps_seen{0};
void count_app(RtpSession*, const std::uint8_t*, int) { ++g_apps_seen; }

TEST_F(RtpSessionTest, AppSendsFromAnotherThreadGoOutWhileTheSessionReceives) {
  g_apps_seen = 0;
  rtcp_set_app_hook(count_app);
  RtpPeer peer;
  const media_param_t p = call_param(peer);
  ASSERT_EQ(rtp_media_start(0, &p), 1);
  RtpSession* session = nullptr;
  kv::media::with_entry(0, [&](rtp_session_db_t& e) { session = e.session(); });
  const int port = local_port(0);
  const int rtcp_port = local_port(0, true);
  constexpr int kCount = 100;
  std::thread sender([session] {
    for (int i = 0; i < kCount; ++i) {
      const std::uint8_t data[4] = {0, 0, 0, static_cast<std::uint8_t>(i)};
      rtp_send_app(session, 9, "104", data, 4);
    }
  });
  for (int i = 0; i < kCount; ++i) {
    peer.send_rtp(port, kv::test::build_rtp(false, 104, static_cast<std::uint16_t>(i + 1),
                                            1600u * static_cast<std::uint32_t>(i), 1,
                                            payload_of(1, 1, 0x10, 0x20)));
    peer.send_rtcp(rtcp_port, app_packet(6, "vExO"));
  }
  sender.join();
  for (int i = 0; i < kCount; ++i) {
    SCOPED_TRACE(i);
    const auto d = next_rtcp_sent(peer);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, (Bytes{0x89, 204, 0, 3, 0x00, 0x12, 0xD6, 0x87, '1', '0', '4', 0, 0, 0, 0,
                         static_cast<std::uint8_t>(i)}));
  }
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(next_queued(), frame_of(1, 0x20)) << i;
  g_passes.until([] { return g_apps_seen.load() >= kCount; });
  EXPECT_EQ(g_apps_seen.load(), kCount);
}

// Floor control answers some APP packets from inside the hook.
void answer_ping(RtpSession* session, const std::uint8_t* datagram, int length) {
  if (length >= 12 && std::memcmp(datagram + 8, "ping", 4) == 0)
    rtp_send_app(session, 7, "pong", nullptr, 0);
}

TEST_F(RtpSessionTest, AnAppHookMaySendOnItsOwnSession) {
  rtcp_set_app_hook(answer_ping);
  RtpPeer peer;
  const media_param_t p = call_param(peer);
  ASSERT_EQ(rtp_media_start(0, &p), 1);
  const int rtcp_port = local_port(0, true);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    peer.send_rtcp(rtcp_port, app_packet(16, "ping"));
    EXPECT_EQ(next_rtcp_sent(peer),
              (Bytes{0x87, 204, 0, 2, 0x00, 0x12, 0xD6, 0x87, 'p', 'o', 'n', 'g'}));
  }
}

TEST_F(RtpSessionTest, TableHoldsFiveSessionsAndStartsAgainAfterStops) {
  RtpPeer peer;
  const media_param_t p = call_param(peer);
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    for (int s = 0; s < 5; ++s) EXPECT_EQ(rtp_media_start(s, &p), 1);
    EXPECT_EQ(rtp_media_start(5, &p), 0);
    EXPECT_EQ(media_talk_slot(), 0);
    for (int s = 0; s < 5; ++s) EXPECT_EQ(rtp_media_stop(s), 1);
    EXPECT_EQ(media_talk_slot(), -1);
    EXPECT_EQ(media_get_active_session(), -1);
  }
  EXPECT_EQ(rtp_media_start(0, nullptr), 0);
  EXPECT_EQ(rtp_media_stop(42), 0);
  // After the stops, one more start runs a fresh thread that still moves packets.
  ASSERT_EQ(rtp_media_start(0, &p), 1);
  const int port = local_port(0);
  peer.send_rtp(port, kv::test::build_rtp(false, 104, 1, 0, 1, payload_of(1, 1, 0x10, 0x51)));
  EXPECT_EQ(next_queued(), frame_of(1, 0x51));
}

TEST_F(RtpSessionTest, StartFailsWhenTheRemoteAddressCannotBeSet) {
  RtpPeer peer;
  const struct {
    const char* name;
    const char* remote_ip;
    int remote_port;
  } cases[] = {
      {"IPv6 address for an IPv4 socket", "::1", peer.rtp_port()},
      {"negative port", "127.0.0.1", -5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    media_param_t p = call_param(peer);
    std::strcpy(p.remote_ip, c.remote_ip);
    p.remote_port = c.remote_port;
    EXPECT_EQ(rtp_media_start(0, &p), 0);
    kv::media::with_entry(0, [](rtp_session_db_t& e) {
      EXPECT_FALSE(e.in_use);
      EXPECT_FALSE(e.channel);
    });
  }
  const media_param_t good = call_param(peer);
  EXPECT_EQ(rtp_media_start(0, &good), 1);
}

// The engine starts and stops its media layer many times in one process.
TEST(MediaLife, InitStartTrafficStopExitThreeTimes) {
  kv::clock::set_time_scale(50);
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    media_init(kOwnId);
    media_set_floor_ops(nullptr);
    RtpPeer peer;
    const media_param_t p = loopback_call(peer.rtp_port());
    ASSERT_EQ(rtp_media_start(0, &p), 1);
    int port = 0;
    kv::media::with_entry(0, [&](rtp_session_db_t& e) { port = e.channel->local_rtp_port(); });
    const auto fill = static_cast<std::uint8_t>(0x30 + cycle);
    peer.send_rtp(port, kv::test::build_rtp(false, 104, 1, 0, 1, payload_of(1, 1, 0x10, fill)));
    EXPECT_EQ(next_queued(), frame_of(1, fill));
    rtp_amr_set_marker(1);
    for (int j = 0; j < 4; ++j) rtp_amr_send(frame_of(1, fill).data(), 14, 0);
    const auto sent = next_rtp(peer);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->marker);
    EXPECT_EQ(sent->ssrc, kOwnSsrc);
    EXPECT_EQ(sent->payload, payload_of(1, 4, 0x10, fill));
    EXPECT_EQ(rtp_media_stop(0), 1);
    media_exit();
  }
}

std::mutex g_timer_lock;
std::condition_variable g_timer_changed;
int g_timer_count = 0;
void count_timer(int count, int dataInt, void*) {
  EXPECT_EQ(dataInt, 7);
  if (count == 3) media_timer_kill(1);
  {
    const std::lock_guard lock(g_timer_lock);
    g_timer_count = count;
  }
  g_timer_changed.notify_all();
}

TEST_F(RtpSessionTest, MediaTimerExpiresEveryTimeoutUntilCleared) {
  RtpPeer peer;
  const media_param_t p = call_param(peer);
  ASSERT_EQ(rtp_media_start(0, &p), 1);
  {
    const std::lock_guard lock(g_timer_lock);
    g_timer_count = 0;
  }
  media_timer_set(1, count_timer, 200, 7, nullptr);
  std::unique_lock lock(g_timer_lock);
  EXPECT_TRUE(g_timer_changed.wait_for(lock, 10s, [] { return g_timer_count >= 3; }));
  EXPECT_EQ(g_timer_count, 3);
  media_timer_kill(2);  // another type: nothing
}

TEST_F(RtpSessionTest, SpeakerAndQueueReadBack) {
  RtpPeer peer;
  const media_param_t p = call_param(peer);
  ASSERT_EQ(rtp_media_start(1, &p), 1);
  kv::media::with_entry(kv::media::find_entry(1), [](rtp_session_db_t& e) {
    std::memcpy(e.speaker.vexo_id, "123456789012", 12);
    std::memcpy(e.speaker.user_name, "abcdefghijklmnopqrst", 20);
    e.queue_list = static_cast<user_mark*>(std::calloc(2, sizeof(user_mark)));
    std::memset(e.queue_list, 'x', 2 * sizeof(user_mark));
    e.queue_count = 2;
  });
  char id[12];
  char name[19];
  EXPECT_EQ(media_get_current_speaker(1, id, name), 1);
  EXPECT_STREQ(id, "12345678901");
  EXPECT_STREQ(name, "abcdefghijklmnopqr");
  EXPECT_EQ(media_get_current_speaker(1, nullptr, name), 0);
  user_mark* list = nullptr;
  ASSERT_EQ(media_get_users_in_queue(1, &list), 2);
  EXPECT_EQ(list[1].user_name[19], 0);
  EXPECT_EQ(list[1].user_name[18], 'x');
  std::free(list);
  EXPECT_EQ(media_get_users_in_queue(4, &list), 0);
  media_set_display_name(
      "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0");
  EXPECT_EQ(kv::media::own_display_name().size(), 18u) << "six whole characters";
}

TEST_F(RtpSessionTest, PacketsOfAStoppedEntryAreDroppedFromTheQueue) {
  RtpPeer peer;
  const media_param_t p = call_param(peer);
  ASSERT_EQ(rtp_media_start(0, &p), 1);
  ASSERT_EQ(rtp_media_start(1, &p), 1);
  peer.send_rtp(local_port(1),
                kv::test::build_rtp(false, 104, 1, 0, 1, payload_of(1, 1, 0x10, 0x61)));
  ASSERT_TRUE(g_passes.until([] { return RecvQueue_IsEmpty() == 0; }));
  ASSERT_EQ(rtp_media_stop(1), 1);
  std::uint8_t* data = nullptr;
  EXPECT_EQ(RecvQueue_Get(&data), 0);
  EXPECT_EQ(data, nullptr);
  EXPECT_EQ(RecvQueue_IsEmpty(), 1);
}

// Floor control as the media thread sees it: a table the test drives.
std::atomic<int> g_connects{0};
std::atomic<int> g_disconnects{0};
std::atomic<int> g_play{1};
std::atomic<int> g_rtp_calls{0};
int floor_rtp(int) {
  ++g_rtp_calls;
  return g_play.load();
}
int floor_connect(int rtp_index, const char*, const char*) {
  ++g_connects;
  kv::media::with_entry(
      rtp_index, [](rtp_session_db_t& e) { e.chat_state = kv::media::ChatState::connecting; });
  return 0;
}
int floor_disconnect(int rtp_index) {
  ++g_disconnects;
  kv::media::with_entry(
      rtp_index, [](rtp_session_db_t& e) { e.chat_state = kv::media::ChatState::disconnected; });
  return 0;
}

TEST_F(RtpSessionTest, ChatEntriesFollowTheirChannelState) {
  g_connects = 0;
  g_disconnects = 0;
  g_play = 1;
  const media_floor_ops ops = {floor_rtp, floor_connect, floor_disconnect};
  media_set_floor_ops(&ops);
  RtpPeer peer;
  media_param_t p = call_param(peer);
  p.entry_of_rtp_proc = 1;
  ASSERT_EQ(rtp_media_start(1, &p), 1);
  g_passes.until([] { return g_connects.load() > 0; });
  EXPECT_EQ(g_connects.load(), 1) << "connected once, at the first pass";
  const int port = local_port(1);
  std::uint16_t seq = 1;
  const auto send = [&](std::uint8_t fill) {
    peer.send_rtp(
        port, kv::test::build_rtp(false, 104, seq, 1600u * seq, 1, payload_of(1, 1, 0x10, fill)));
    ++seq;
  };
  // A pass that received the packet has decided on it before it ends.
  const auto received = [](std::uint64_t n) {
    return g_passes.until([n] {
      std::uint64_t got = 0;
      kv::media::with_entry(kv::media::find_entry(1), [&](rtp_session_db_t& e) {
        got = rtp_session_get_stats(e.session())->packet_recv;
      });
      return got >= n;
    });
  };
  g_rtp_calls = 0;
  send(0x71);
  ASSERT_TRUE(received(1));
  EXPECT_EQ(g_rtp_calls.load(), 0) << "connecting: discarded before floor control";
  kv::media::with_entry(kv::media::find_entry(1), [](rtp_session_db_t& e) {
    e.chat_state = kv::media::ChatState::connected;
  });
  g_play = 0;
  send(0x72);
  g_passes.until([] { return g_rtp_calls.load() > 0; });
  g_play = 1;
  send(0x73);
  EXPECT_EQ(next_queued(), frame_of(1, 0x73));

  // A second chat session keeps the thread running while the first is released.
  ASSERT_EQ(rtp_media_start(2, &p), 1);
  ASSERT_EQ(rtp_media_stop(1), 1);
  g_passes.until([] { return g_disconnects.load() > 0; });
  EXPECT_EQ(g_disconnects.load(), 1);
  EXPECT_TRUE(g_passes.until([] {
    bool released = false;
    kv::media::with_entry(0, [&](rtp_session_db_t& e) {
      released = !e.channel && e.chat_state == kv::media::ChatState::none;
    });
    return released;
  }));
}

TEST_F(RtpSessionTest, ConcurrentStartsAndStopsKeepOneThread) {
  RtpPeer peer;
  const media_param_t p = call_param(peer);
  std::atomic<int> opened{0};
  std::vector<std::thread> callers;
  for (int s = 0; s < 4; ++s) {
    callers.emplace_back([s, &p, &opened] {
      for (int i = 0; i < 15; ++i) {
        // A start finds no entry while all five wait for the thread to release them.
        if (rtp_media_start(s, &p) == 1) {
          ++opened;
          EXPECT_EQ(rtp_media_stop(s), 1);
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_GT(opened.load(), 0);
  // The last stop ended the thread; this start joins it, which released every entry.
  ASSERT_EQ(rtp_media_start(0, &p), 1);
  peer.send_rtp(local_port(0),
                kv::test::build_rtp(false, 104, 1, 0, 1, payload_of(1, 1, 0x10, 0x52)));
  EXPECT_EQ(next_queued(), frame_of(1, 0x52));
}

TEST_F(RtpSessionTest, ASessionRestartedBeforeItsOldEntryIsReleasedIsFoundLive) {
  RtpPeer peer;
  const media_param_t p = call_param(peer);
  ASSERT_EQ(rtp_media_start(0, &p), 1);  // keeps the media thread running throughout
  ASSERT_EQ(rtp_media_start(3, &p), 1);
  ASSERT_EQ(kv::media::find_entry(3), 1);
  static PassGate gate;  // outlives a callback that read the timer just before it was killed
  gate.arm();
  ASSERT_TRUE(gate.wait_passes(1));
  // Stop and start again while the thread is held: the old entry still has its session.
  ASSERT_EQ(rtp_media_stop(3), 1);
  ASSERT_EQ(rtp_media_start(3, &p), 1);
  gate.open();
  ASSERT_TRUE(released_by_the_thread(1));
  int live_port = 0;
  kv::media::with_entry(2, [&](rtp_session_db_t& e) {
    EXPECT_EQ(e.sip_index, 3);
    EXPECT_TRUE(e.in_use);
    std::memcpy(e.speaker.vexo_id, "7654321", 8);
    if (e.channel) live_port = e.channel->local_rtp_port();
  });
  EXPECT_EQ(kv::media::find_entry(3), 2);
  char id[12] = {};
  char name[19] = {};
  EXPECT_EQ(media_get_current_speaker(3, id, name), 1);
  EXPECT_STREQ(id, "7654321");
  peer.send_rtp(live_port, kv::test::build_rtp(false, 104, 1, 0, 1, payload_of(1, 1, 0x10, 0x62)));
  EXPECT_EQ(next_queued(), frame_of(1, 0x62)) << "the live session's packets are played";
  ASSERT_EQ(rtp_media_stop(3), 1);
  kv::media::with_entry(2, [](rtp_session_db_t& e) { EXPECT_FALSE(e.in_use); });
}

// Drains the receive queue without waiting: the packets queued so far.
std::vector<Bytes> queued_now() {
  std::vector<Bytes> out;
  std::uint8_t* data = nullptr;
  for (int n = 0; (n = RecvQueue_Get(&data)) > 0;) {
    out.emplace_back(data, data + n);
    std::free(data);
  }
  return out;
}

TEST_F(RtpSessionTest, EachPassTakesEveryWaitingPacket) {
  RtpPeer peer;
  const media_param_t p = call_param(peer);
  ASSERT_EQ(rtp_media_start(0, &p), 1);
  int port = 0;
  int fd = -1;
  kv::media::with_entry(0, [&](rtp_session_db_t& e) {
    port = e.channel->local_rtp_port();
    fd = rtp_session_get_rtp_socket(e.session());
  });
  static PassGate gate;  // outlives a callback that read the timer just before it was killed
  gate.arm();
  ASSERT_TRUE(gate.wait_passes(1));
  (void)queued_now();
  constexpr std::size_t kBurst = 24;
  const auto send = [&](std::size_t j) {
    peer.send_rtp(port, kv::test::build_rtp(false, 104, static_cast<std::uint16_t>(j + 1),
                                            static_cast<std::uint32_t>(1600 * j), 1,
                                            payload_of(1, 4, 0x10, 0x70)));
  };
  // Every datagram sits in the socket before the held thread goes on: the queue grows by
  // the same amount for each datagram of one size.
  const auto queue_reaches = [fd](std::size_t bytes) {
    return kv::test::wait_receive_queue_bytes(fd, bytes, 10000);
  };
  send(0);
  ASSERT_TRUE(queue_reaches(1));
  const std::size_t one = kv::test::receive_queue_bytes(fd);
  for (std::size_t j = 1; j < kBurst; ++j) send(j);
  ASSERT_TRUE(queue_reaches(kBurst * one));
  gate.release_through(1);
  ASSERT_TRUE(gate.wait_passes(2));
  EXPECT_EQ(queued_now().size(), static_cast<std::size_t>(kBurst)) << "all in one pass";
  gate.open();
}

}  // namespace
