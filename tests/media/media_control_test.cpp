// Floor control against a floor peer on loopback: the state machine's 25 cells, the
// received packets, the sent packets and their repetitions as the peer times them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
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
  const Bytes frames = kv::test::next_queued(g_passes);
  ASSERT_EQ(frames.size(), 14u);
  EXPECT_EQ(frames[0], 0x0C);
  char id[12];
  char name[19];
  ASSERT_EQ(media_get_current_speaker(1, id, name), 1);
  EXPECT_STREQ(id, "8001");
  EXPECT_STREQ(name, "carol");
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes text(const std::string& t) { return Bytes(t.begin(), t.end()); }
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// A received packet handed to the hook as the media thread hands it, and what it raised.
struct Received {
  const char* name;
  int subtype;
  Bytes data;
  Lines events;  // of session 1
};

TEST_F(FloorTest, EachReceivedSubtypeWithGoodShortAndLongData) {
  FloorPeer peer;
  open(1, peer, true);
  set_entry(1, [](rtp_session_db_t& e) { e.chat_state = kv::media::ChatState::connected; });
  RtpSession* session = nullptr;
  set_entry(1, [&](rtp_session_db_t& e) { session = e.session(); });
  const Bytes mark = user_mark_bytes("8001", "carol");
  const Bytes full = user_mark_bytes("123456789012", "abcdefghijklmnopqrst");
  const Bytes gift = cat({user_mark_bytes("8001", ""), {12, 0}});
  Bytes gift_digits = gift;
  std::copy_n("00030025999999999999", 20, gift_digits.begin() + 12);
  Bytes gift_sent = zeros(34);
  std::copy_n("00002500000302", 14, gift_sent.begin());
  gift_sent[17] = 0x92;  // giver 146
  gift_sent[32] = 13;
  Bytes giver_negative = gift_sent;
  giver_negative[14] = 0xFF;
  giver_negative[15] = 0xFF;
  giver_negative[16] = 0xFF;
  giver_negative[17] = 0xFE;
  const Received cases[] = {
      {"text", 6, cat({text("01hi"), {0}}), {"message(777,01,hi)"}},
      {"text without its NUL ends with the packet", 6, text("01hi"), {"message(777,01,hi)"}},
      {"text with bytes after its NUL",
       6,
       cat({text("02yo"), {0}, text("zz")}),
       {"message(777,02,yo)"}},
      {"text of its type only", 6, text("10"), {"message(777,10,)"}},
      {"text short of its type", 6, text("1"), {}},
      {"gift received", 9, gift_digits, {"gift(0,8001,(null),25,3,0)"}},
      {"gift received with more bytes",
       9,
       cat({gift_digits, zeros(8)}),
       {"gift(0,8001,(null),25,3,0)"}},
      {"gift short of its command byte", 9, Bytes(gift.begin(), gift.begin() + 32), {}},
      {"gift sent", 9, gift_sent, {"gift(1,777,146,25,3,2)"}},
      {"gift sent by a negative id", 9, giver_negative, {"gift(1,777,-2,25,3,2)"}},
      {"silenced", 9, cat({user_mark_bytes("8002", "dave"), {128, 0}}), {"shutup(8002,dave)"}},
      {"silenced, full fields",
       9,
       cat({full, {128}}),
       {"shutup(123456789012,abcdefghijklmnopqrst)"}},
      {"unknown command", 9, cat({mark, {99, 0}}), {}},
      {"granted", 17, {}, {"granted"}},
      {"idle", 16, {}, {"idle(0)"}},
      {"idle with data", 16, zeros(3), {}},
      {"listen short of a user", 18, Bytes(mark.begin(), mark.end() - 1), {}},
      {"listen", 18, mark, {}},
      {"listen with more bytes", 18, cat({full, zeros(5)}), {}},
      {"queue of two", 19, cat({{0, 2}, mark, full}), {"in_queue"}},
      {"queue short of its second user", 19, cat({{0, 2}, mark}), {}},
      {"queue short of its count", 19, {0}, {}},
      {"queue of one with more bytes", 19, cat({{0, 1}, mark, zeros(7)}), {"in_queue"}},
      {"user joined", 20, mark, {"adduser(8001,carol)"}},
      {"user joined, full fields",
       20,
       cat({full, zeros(1)}),
       {"adduser(123456789012,abcdefghijklmnopqrst)"}},
      {"user joined, short", 20, zeros(31), {}},
      {"user left", 21, mark, {"deluser(8001,carol)"}},
      {"user left, short", 21, {}, {}},
      {"connect ok while connected", 22, {}, {}},
      // Listen pending since the LISTEN: the floor goes idle.
      {"connect fail while connected", 23, {}, {"idle(0)", "disconnect"}},
      {"shortage", 24, zeros(2), {"chat_shortage"}},
      {"queued", 25, {}, {"inqueue_reply(0)"}},
      {"queue full", 26, {}, {"inqueue_reply(-1)"}},
      {"out of the queue", 27, {}, {"outqueue_reply"}},
      {"kicked", 29, mark, {"kick(8001,carol)"}},
      {"kicked, short", 29, zeros(20), {}},
      {"forbidden", 30, {}, {"forbidden"}},
      {"unknown subtype", 31, mark, {}},
  };
  std::uint32_t sequence = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    event_log().take();
    const Bytes d = build_app(c.subtype, FloorPeer::kServerSsrc, ++sequence, c.data);
    media_control_recv_parse(session, d.data(), static_cast<int>(d.size()));
    Lines events;
    for (const auto& e : c.events) events.push_back(e + at(1));
    EXPECT_EQ(event_log().take(), events);
  }
  char id[12];
  char name[19];
  ASSERT_EQ(media_get_current_speaker(1, id, name), 1);
  EXPECT_STREQ(id, "12345678901") << "the last LISTEN's, cut to 11 characters";
  EXPECT_STREQ(name, "abcdefghijklmnopqr");
  user_mark* queue = nullptr;
  ASSERT_EQ(media_get_users_in_queue(1, &queue), 1);
  EXPECT_STREQ(queue[0].vexo_id, "8001");
  EXPECT_STREQ(queue[0].user_name, "carol");
  std::free(queue);

  // Not APP packets, or too short for the header: nothing.
  Bytes bye = build_app(16, 1, ++sequence);
  bye[1] = 203;
  for (const Bytes& d : {Bytes(11, 0x90), bye}) {
    media_control_recv_parse(session, d.data(), static_cast<int>(d.size()));
  }
  media_control_recv_parse(session, nullptr, 0);
  EXPECT_EQ(event_log().take(), Lines{});
}

TEST_F(FloorTest, AShortQueueLeavesTheOldQueue) {
  FloorPeer peer;
  open(1, peer, false);
  RtpSession* session = nullptr;
  set_entry(1, [&](rtp_session_db_t& e) { session = e.session(); });
  const Bytes two =
      build_app(19, 1, 1, cat({{0, 2}, user_mark_bytes("1", "a"), user_mark_bytes("2", "b")}));
  const Bytes short_three =
      build_app(19, 1, 2, cat({{0, 3}, user_mark_bytes("3", "c"), user_mark_bytes("4", "d")}));
  media_control_recv_parse(session, two.data(), static_cast<int>(two.size()));
  media_control_recv_parse(session, short_three.data(), static_cast<int>(short_three.size()));
  user_mark* queue = nullptr;
  ASSERT_EQ(media_get_users_in_queue(1, &queue), 2);
  EXPECT_STREQ(queue[1].vexo_id, "2");
  std::free(queue);
}

TEST_F(FloorTest, ChatRulesForListenAndTheSequenceWord) {
  FloorPeer peer;
  open(1, peer, true);
  RtpSession* session = nullptr;
  set_entry(1, [&](rtp_session_db_t& e) { session = e.session(); });
  const auto deliver = [&](int subtype, std::uint32_t sequence, const Bytes& data = {}) {
    const Bytes d = build_app(subtype, 5, sequence, data);
    media_control_recv_parse(session, d.data(), static_cast<int>(d.size()));
  };
  const Bytes mark = user_mark_bytes("8001", "carol");
  std::uint32_t sequence = 30;
  for (const auto state : {kv::media::ChatState::none, kv::media::ChatState::disconnected}) {
    SCOPED_TRACE(static_cast<int>(state));
    set_entry(1, [&](rtp_session_db_t& e) { e.chat_state = state; });
    deliver(18, ++sequence, mark);
    EXPECT_EQ(floor_state(1), 0) << "LISTEN dropped";
    deliver(19, sequence, {0, 0});  // the dropped LISTEN left the word alone
    EXPECT_EQ(event_log().take(), Lines{"in_queue@1"});
  }
  set_entry(1, [](rtp_session_db_t& e) { e.chat_state = kv::media::ChatState::connected; });
  deliver(20, 41, mark);
  deliver(20, 41, mark);
  deliver(6, 41, text("01a"));
  deliver(6, 41, text("01b"));
  deliver(21, 41, mark);
  deliver(21, 42, mark);
  deliver(18, 43, mark);
  EXPECT_EQ(floor_state(1), 2);
  EXPECT_EQ(event_log().take(), (Lines{"adduser(8001,carol)@1", "message(5,01,a)@1",
                                       "message(5,01,b)@1", "deluser(8001,carol)@1"}));
}

TEST_F(FloorTest, TheSequenceWordBelongsToTheEntry) {
  FloorPeer first;
  FloorPeer second;
  open(1, first, true);
  first.send_app(engine_port(1, true), 19, 7, {0, 0});
  ASSERT_TRUE(event_log().wait_for("in_queue@1"));
  open(2, second, true);
  // The new room's first command carries the old room's last sequence word.
  second.send_app(engine_port(2, true), 19, 7, {0, 0});
  EXPECT_TRUE(event_log().wait_for("in_queue@2"));
}

TEST_F(FloorTest, UserMarksAreCutInsideTheirFields) {
  struct Case {
    const char* id;
    const char* name;
    const char* want_id;
    const char* want_name;
  } cases[] = {
      {"8001", "carol", "8001", "carol"},
      {"123456789012345", "abcdefghijklmnopqrstuvwxyz", "12345678901", "abcdefghijklmnopqrs"},
      {nullptr, nullptr, "", ""},
      // Six 3-byte characters fit 19 bytes; the seventh would not.
      {"1", "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0",
       "1", "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xBD\xA0\xE5\xA5\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want_id);
    user_mark m;
    std::memset(&m, 0x55, sizeof m);
    media_fill_user_mark(&m, c.id, c.name);
    EXPECT_STREQ(m.vexo_id, c.want_id);
    EXPECT_STREQ(m.user_name, c.want_name);
    EXPECT_EQ(m.vexo_id[11], 0);
    EXPECT_EQ(m.user_name[19], 0);
  }
  media_fill_user_mark(nullptr, "1", "a");
}

// One sender and the packet the peer reads from it.
struct Sent {
  const char* name;
  std::function<int(int)> send;  // the sender's result
  int result;
  int subtype;
  const char* app_name;
  Bytes data;
};

std::vector<Sent> senders() {
  const Bytes bob = user_mark_bytes("42", "bob");
  user_mark del{};
  std::memcpy(del.vexo_id, "55", 2);
  return {
      {"chat text", [](int s) { return media_message_send_chatroom(s, "01", "hi"); }, 0, 6, "vExO",
       cat({text("01hi"), {0}})},
      {"point", [](int s) { return media_message_chat_rooms_manager_opoint(s, "42", "bob"); }, 0, 7,
       "vExO", bob},
      {"insert", [](int s) { return media_message_chat_rooms_manager_insert(s); }, 0, 1, "101", {}},
      {"grab", [](int s) { return media_message_chat_rooms_manager_grab(s); }, 0, 1, "102", {}},
      {"kick", [](int s) { return media_message_chat_rooms_manager_kick(s, "42", "bob"); }, 0, 8,
       "103", bob},
      {"shut-up",
       [](int s) {
         media_message_chat_rooms_manager_shutup(s, "42", "bob");
         return 0;
       },
       0, 9, "104", cat({bob, {9, 0}})},
      {"gift notice",
       [](int s) {
         media_message_chat_gift_notice(s, kOwnId, 3, 25);
         return 0;
       },
       0, 9, "105", cat({user_mark_bytes(kOwnId, "00030025"), {12, 0}})},
      {"clean rwl", [](int s) { return media_message_chat_clean_rwl(s); }, 0, 9, "106",
       cat({zeros(32), {10, 0}})},
      {"delete from rwl",
       [del](int s) {
         media_message_chat_del_rwl(s, &del, 1);
         return 0;
       },
       0, 9, "106", cat({user_mark_bytes("55", ""), {11, 0}})},
  };
}

TEST_F(FloorTest, SendersWriteTheirPackets) {
  FloorPeer peer;
  open(1, peer, true);
  for (const auto& c : senders()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.send(1), c.result);
    const auto p = peer.next_app();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->version, 2);
    EXPECT_FALSE(p->padding);
    EXPECT_EQ(p->subtype, c.subtype);
    EXPECT_EQ(p->ssrc, kOwnSsrc);
    EXPECT_EQ(p->name, c.app_name);
    EXPECT_EQ(p->data, c.data);
    EXPECT_EQ(p->length, (12 + c.data.size()) / 4 - 1);
  }
  EXPECT_EQ(media_message_send_chatroom(4, "01", "hi"), -1) << "no entry";
  EXPECT_EQ(media_message_chat_rooms_manager_insert(4), -1);
  EXPECT_EQ(media_send_request(4), -1);
  EXPECT_EQ(media_send_release(4), -1);
  EXPECT_EQ(media_connect_chat(3, kOwnId, "me"), -1) << "entry without a session";
  EXPECT_EQ(media_disconnect_chat(3), -1);
}

TEST_F(FloorTest, GiftAndTextLimits) {
  FloorPeer peer;
  open(1, peer, true);
  for (const auto& [count, id] : {std::pair{10000, 1}, {-1, 1}, {1, 10000}, {1, -1}}) {
    media_message_chat_gift_notice(1, kOwnId, count, id);
  }
  media_message_chat_gift_notice(1, kOwnId, 9999, 0);
  auto p = peer.next_app();
  ASSERT_TRUE(p);
  EXPECT_EQ(Bytes(p->data.begin() + 12, p->data.begin() + 21), cat({text("99990000"), {0}}))
      << "the out-of-range notices sent nothing";
  const std::string longest(kMediaAppPacketMax - 12 - 3, 'x');
  EXPECT_EQ(media_message_send_chatroom(1, "00", longest.c_str()), 0);
  p = peer.next_app();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->data.size() + 12, static_cast<std::size_t>(kMediaAppPacketMax));
  EXPECT_EQ(media_message_send_chatroom(1, "00", (longest + "x").c_str()), -1);
  EXPECT_FALSE(peer.next_app(200));
}

TEST_F(FloorTest, ACallRequestWhileAnotherTalksSendsNothing) {
  FloorPeer peer;
  open(1, peer, false);
  set_entry(1, [](rtp_session_db_t& e) { e.controlState = kv::media::FloorState::listen_pending; });
  EXPECT_EQ(media_send_request(1), -1);
  EXPECT_FALSE(peer.next_app(200));
  EXPECT_EQ(event_log().take(), Lines{});
}

// Repetitions as the peer times them, on a clock twice as fast as real time.
class FloorTimingTest : public FloorFixture {
 protected:
  unsigned time_scale() const override { return kScale; }
  bool chat_enabled() const override { return true; }
  static constexpr int kScale = 2;

  // Nominal milliseconds between two arrivals.
  static double nominal_ms(const AppPacket& a, const AppPacket& b) {
    return std::chrono::duration<double, std::milli>(b.at - a.at).count() * kScale;
  }

  // Opens chat session 1 and answers its connect.
  void connect(FloorPeer& peer) {
    open(1, peer, true);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.next_app());
    peer.send_app(engine_port(1, true), MEDIA_CONTROL_CONNECT_OK, 1);
    ASSERT_TRUE(event_log().wait_for("connect(0)@1"));
    event_log().take();
  }
};

TEST_F(FloorTimingTest, ConnectSendsThreeConnectsEachFollowedByKeepalives) {
  media_set_display_name("me");
  FloorPeer peer;
  open(1, peer, true);
  std::vector<AppPacket> got;
  for (int i = 0; i < 6; ++i) {
    auto p = peer.next_app(5000, true);
    ASSERT_TRUE(p);
    got.push_back(std::move(*p));
  }
  const Bytes keepalive = kv::media::keepalive_rtcp(kOwnId);
  for (int i = 0; i < 6; i += 2) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].subtype, MEDIA_CONTROL_CONNECT);
    EXPECT_EQ(got[i].name, "vExO");
    EXPECT_EQ(got[i].data, user_mark_bytes(kOwnId, "me"));
    EXPECT_EQ(got[i + 1].subtype, 3) << "the RTCP-port keep-alive after each";
    if (i > 0) {
      EXPECT_GE(nominal_ms(got[i - 2], got[i]), 10);
    }
  }
  for (int i = 0; i < 3; ++i) {
    const auto d = peer.sockets().recv_rtp();
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, kv::media::keepalive_rtp(kOwnId));
  }
  peer.send_app(engine_port(1, true), MEDIA_CONTROL_CONNECT_OK, 9);
  ASSERT_TRUE(event_log().wait_for("connect(0)@1"));
  kv::media::with_session(
      1, [](rtp_session_db_t& e) { EXPECT_EQ(e.chat_state, kv::media::ChatState::connected); });
}

// A chat request, and a release while waiting in the talk queue: sent at once and again
// at about 200 and 400 ms; after no answer to the third, the timer is disarmed.
TEST_F(FloorTimingTest, ChatRequestsAndQueuedReleasesRepeatAt200And400Ms) {
  const struct {
    const char* name;
    int (*send)(int);
    int subtype;
    Lines events;  // after the third
  } cases[] = {
      {"request", media_send_request, MEDIA_CONTROL_REQUEST, {}},
      {"release", media_send_release, MEDIA_CONTROL_RELEASE, {"outqueue_reply@1"}},
  };
  FloorPeer peer;
  connect(peer);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.send(1), 0);
    const auto got = peer.collect(1200 / kScale);
    ASSERT_EQ(got.size(), 3u);
    for (const auto& p : got) EXPECT_EQ(p.subtype, c.subtype);
    for (int i = 1; i < 3; ++i) {
      EXPECT_GE(nominal_ms(got[i - 1], got[i]), 150);
      EXPECT_LE(nominal_ms(got[i - 1], got[i]), 350);
    }
    EXPECT_FALSE(kv::media::media_timer_remaining()) << "disarmed at the third expiry";
    EXPECT_EQ(event_log().take(), c.events);
  }
}

TEST_F(FloorTimingTest, AnAnsweredRequestIsNotRepeated) {
  FloorPeer peer;
  connect(peer);
  ASSERT_EQ(media_send_request(1), 0);
  ASSERT_TRUE(peer.next_app());
  peer.send_app(engine_port(1, true), MEDIA_CONTROL_GRANTED, 2);
  ASSERT_TRUE(event_log().wait_for("granted@1"));
  EXPECT_EQ(peer.collect(800 / kScale).size(), 0u);
  EXPECT_EQ(floor_state(1), 1);
}

TEST_F(FloorTimingTest, ACallRequestGoesThreeTimesThenGrantsLocally) {
  FloorPeer peer;
  open(1, peer, false);
  EXPECT_EQ(audio_log().take(), Lines{"start"});
  ASSERT_EQ(media_send_request(1), 0);
  EXPECT_EQ(event_log().take(), Lines{"granted@1"});
  EXPECT_EQ(audio_log().take(), Lines{"recorder_start"}) << "the recorder time-out stays armed";
  std::vector<AppPacket> got;
  for (int i = 0; i < 3; ++i) {
    auto p = peer.next_app();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->subtype, MEDIA_CONTROL_REQUEST);
    got.push_back(std::move(*p));
  }
  EXPECT_FALSE(peer.next_app(100));
  // Talking now: a release ends the talk first, then goes out three times.
  ASSERT_EQ(media_send_release(1), 0);
  EXPECT_EQ(event_log().take(), Lines{"idle(0)@1"});
  EXPECT_EQ(audio_log().take(), Lines{"recorder_stop"});
  for (int i = 0; i < 3; ++i) {
    const auto p = peer.next_app();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->subtype, MEDIA_CONTROL_RELEASE);
  }
}

TEST_F(FloorTimingTest, LeavingAConnectedChannelDisconnectsThreeTimes) {
  FloorPeer peer;
  connect(peer);
  ASSERT_EQ(rtp_media_stop(1), 1);
  std::vector<AppPacket> got;
  for (int i = 0; i < 3; ++i) {
    auto p = peer.next_app();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->subtype, MEDIA_CONTROL_DISCONNECT);
    EXPECT_TRUE(p->data.empty());
    if (!got.empty()) {
      EXPECT_GE(nominal_ms(got.back(), *p), 5);
    }
    got.push_back(std::move(*p));
  }
  EXPECT_TRUE(event_log().wait_for("disconnect@1"));
}

class KeepaliveCadenceTest : public FloorFixture {
 protected:
  unsigned time_scale() const override { return 100; }
};

TEST_F(KeepaliveCadenceTest, RoundsGoOutAboutEveryThirtySeconds) {
  FloorPeer peer;
  open(1, peer, false);
  std::vector<std::chrono::system_clock::time_point> rounds;
  while (rounds.size() < 3) {
    // Two keep-alives make a round.
    const auto first = peer.next_app(10000, true);
    ASSERT_TRUE(first);
    ASSERT_TRUE(peer.next_app(10000, true));
    rounds.push_back(first->at);
  }
  for (int i = 1; i < 3; ++i) {
    const double gap_s = std::chrono::duration<double>(rounds[i] - rounds[i - 1]).count() * 100;
    EXPECT_GE(gap_s, 29);
    EXPECT_LE(gap_s, 45);
  }
}

class ChatFloorTest : public FloorFixture {
 protected:
  bool chat_enabled() const override { return true; }

  // Opens chat session `s` and answers its connect.
  static void connect(int s, FloorPeer& peer) {
    open(s, peer, true);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(peer.next_app());
    peer.send_app(engine_port(s, true), MEDIA_CONTROL_CONNECT_OK, 1);
    ASSERT_TRUE(event_log().wait_for("connect(0)" + at(s)));
  }
};

// A disconnect handler that opens another session, on the media thread that is ending.
struct Restart {
  media_param_t param{};
  std::promise<void> entered;
  std::promise<int> started;  // the start's result
  std::atomic<bool> armed{false};
  std::chrono::milliseconds hold{0};  // lets another caller's start begin first
};
Restart* g_restart = nullptr;

void restart_on_disconnect(int s) {
  event_log().add("disconnect" + at(s));
  if (g_restart == nullptr || !g_restart->armed.exchange(false)) return;
  g_restart->entered.set_value();
  if (g_restart->hold.count() > 0) std::this_thread::sleep_for(g_restart->hold);
  g_restart->started.set_value(rtp_media_start(2, &g_restart->param));
}

class RestartTest : public ChatFloorTest {
 protected:
  void TearDown() override {
    ChatFloorTest::TearDown();
    g_restart = nullptr;
  }
  // Connects chat session 1 through `chat`; its disconnect will open session 2 to `call`.
  void arm_restart(Restart& restart, FloorPeer& chat, FloorPeer& call) {
    restart.param = loopback_call(call.rtp_port());
    g_restart = &restart;
    media_event_callbacks events = logging_events();
    events.disconnect = restart_on_disconnect;
    media_register_callbacks(&events);
    connect(1, chat);
    restart.armed = true;
  }
};

TEST_F(RestartTest, ADisconnectHandlerStartingASessionKeepsTheMediaThread) {
  Restart restart;
  FloorPeer chat;
  FloorPeer call;
  arm_restart(restart, chat, call);
  ASSERT_EQ(rtp_media_stop(1), 1);  // the last session: the thread ends and disconnects it
  auto started = restart.started.get_future();
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(started.get(), 1);
  EXPECT_TRUE(event_log().wait_for("disconnect@1"));
  // The thread runs on for the new session: it takes its packets.
  call.send_app(engine_port(2, true), MEDIA_CONTROL_QUEUE, 1, {0, 0});
  EXPECT_TRUE(event_log().wait_for("in_queue@2"));
}

TEST_F(RestartTest, AStartWhileTheEndingThreadsHandlerStartsOneToo) {
  Restart restart;
  restart.hold = 50ms;
  FloorPeer chat;
  FloorPeer first;
  FloorPeer second;
  arm_restart(restart, chat, first);
  auto entered = restart.entered.get_future();
  auto started = restart.started.get_future();
  ASSERT_EQ(rtp_media_stop(1), 1);
  ASSERT_EQ(entered.wait_for(10s), std::future_status::ready);
  // This caller waits for the ending thread while its handler starts a session.
  auto other = std::async(std::launch::async, [&] {
    const media_param_t p = loopback_call(second.rtp_port());
    return rtp_media_start(3, &p);
  });
  ASSERT_EQ(other.wait_for(10s), std::future_status::ready) << "the two starts deadlocked";
  EXPECT_EQ(other.get(), 1);
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(started.get(), 1);
  for (int s : {2, 3}) {
    FloorPeer& peer = s == 2 ? first : second;
    SCOPED_TRACE(s);
    peer.send_app(engine_port(s, true), MEDIA_CONTROL_QUEUE, 1, {0, 0});
    EXPECT_TRUE(event_log().wait_for("in_queue" + at(s)));
  }
}

class FloorThreadsTest : public FloorFixture {
 protected:
  unsigned time_scale() const override { return 50; }
};

// Talk requests and releases on callers' threads, the audio machine's release callbacks
// on another, while the media thread takes the peers' speech and floor packets.
TEST_F(FloorThreadsTest, TalkRequestsAndReleasesAgainstTheMediaThread) {
  FloorPeer call;
  FloorPeer chat;
  open(1, call, false);
  open(2, chat, true);
  const int call_rtp = engine_port(1, false);
  const int call_rtcp = engine_port(1, true);
  const int chat_rtcp = engine_port(2, true);
  std::atomic<bool> done{false};
  std::thread peers([&] {
    std::uint32_t n = 0;
    const Bytes payload = {0x10, 0x0C, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const Bytes mark = user_mark_bytes("8001", "carol");
    while (!done) {
      ++n;
      call.sockets().send_rtp(
          call_rtp,
          kv::test::build_rtp(false, 104, static_cast<std::uint16_t>(n), 1600 * n, 9, payload));
      call.send_app(call_rtcp, n % 3 == 0 ? MEDIA_CONTROL_IDLE : MEDIA_CONTROL_LISTEN, n, mark);
      chat.send_app(chat_rtcp, n % 2 == 0 ? MEDIA_CONTROL_GRANTED : MEDIA_CONTROL_INQUEUE_OK, n);
      std::uint8_t* data = nullptr;
      while (RecvQueue_Get(&data) > 0) std::free(data);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> callers;
  for (int s : {1, 2}) {
    callers.emplace_back([s] {
      for (int i = 0; i < 100; ++i) {
        media_send_request(s);
        media_send_release(s);
      }
    });
  }
  callers.emplace_back([] {
    for (int i = 0; i < 100; ++i) {
      audio_callbacks().talk_release.load()(i % 2);
      audio_callbacks().listen_release.load()(i % 2);
    }
  });
  for (auto& t : callers) t.join();
  done = true;
  peers.join();
  for (int s : {1, 2}) {
    EXPECT_GE(floor_state(s), 0);
    EXPECT_LE(floor_state(s), 4);
  }
  EXPECT_TRUE(call.next_app()) << "the call's requests and releases went out";
  EXPECT_TRUE(chat.next_app());
}

}  // namespace
