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
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dm/dm_gift.h"
#include "engine/service_session.h"
#include "kestrivox/service_dm.h"
#include "kestrivox/ui_events.h"
#include "media/audio/audio_recorder.h"
#include "media/media_control.h"
#include "media/media_session_table.h"
#include "platform/audio/wave_device.h"
#include "platform/audio/wave_memory.h"
#include "support/engine_rig.h"
#include "support/loopback.h"
#include "support/media_room_server.h"
#include "support/pcap_text.h"
#include "tests/e2e/rig_fixture.h"

namespace {

using namespace std::chrono_literals;
using kv::test::FloorPeer;
using kv::test::SeenEvent;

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

class Room : public kv::test::RigTest {
 protected:
  void prepare() override {
    kv::engine::EngineSettings own = kv::engine::engine_settings();
    own.chat_port_first = kv::test::free_port_pair();
    ASSERT_GT(own.chat_port_first, 0);
    kv::engine::set_engine_settings(own);
    backend.set_capture_source(tone(8000 * 3));
    kv::wave::set_backend(&backend);
    // The user interface's part in the audio actions: it confirms each one; the device
    // has not moved yet when the recorder start is raised.
    sink.on_event([this](int code, int, std::intptr_t) {
      if (code == EVENT_AUDIO_RECORDER_START)
        recorder_ran_first = audio_recorder_wavein_is_running();
      if (code >= EVENT_AUDIO_PLAYER_START && code <= EVENT_AUDIO_RECORDER_STOP) {
        service_audio_action_complete();
      }
    });
  }
  void TearDown() override {
    RigTest::TearDown();
    kv::wave::set_backend(nullptr);
  }
  void send(int subtype) { rig->floor.send_app(engine_rtcp_port(1), subtype, ++sequence); }
  std::string dump() { return events_text(); }

  kv::wave::MemoryBackend backend{{{}}, {{}}};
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

// A refused connect is raised with -1, and the own gift is still announced after it.
TEST_F(Room, AFailedConnectStillAnnouncesTheOwnGift) {
  rig->start_registrar_answering(200);
  ASSERT_GE(service_login(), 1);
  ASSERT_TRUE(sink.wait(EVENT_LOGIN_RESULT)) << dump();
  dm_Gift_SetMyGiftCount(7);
  dm_Gift_SetMyGiftId(2);
  int index = -1;
  ASSERT_EQ(service_session_enter_chat(&index, "6006"), 0);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig->floor.next_app()) << dump();
  std::atomic<int> queued_roses{-1};
  sink.on_event([&](int code, int, std::intptr_t) {
    if (code == EVENT_MEDIA_STATE_CONNECT) queued_roses = dm_Gift_Rose_IsEmpty() == 1 ? 0 : 1;
  });
  dm_Gift_Rose_Append(1, "8001", "carol", 1, 1, 0);
  const std::size_t mark = sink.count();
  send(MEDIA_CONTROL_CONNECT_FAIL);
  SeenEvent seen;
  ASSERT_TRUE(sink.wait(EVENT_MEDIA_STATE_CONNECT, &seen, 20s, mark)) << dump();
  EXPECT_EQ(seen.wParam, -1);
  EXPECT_EQ(seen.line, "1");
  EXPECT_EQ(queued_roses.load(), 0) << "the rose queue is emptied before the event";
  std::optional<kv::test::AppPacket> notice;
  while ((notice = rig->floor.next_app()) && notice->name != "105") {
  }
  ASSERT_TRUE(notice) << "no gift notice after the failed connect";
  EXPECT_EQ(std::string(notice->data.begin() + 12, notice->data.begin() + 20), "00070002");
  sink.on_event(nullptr);
}

// A room whose media server speaks on cue. The memory backend here has no output device:
// this user interface plays the room's speech itself, through service_audio_player_data.
class RoomServerTest : public Room {
 protected:
  void SetUp() override {
    Room::SetUp();
    own_output.set_capture_source(tone(8000 * 3));
    kv::wave::set_backend(&own_output);
    // One REGISTER answered: these tests end without a logout.
    rig->start_registrar_answering(200);
    ASSERT_GE(service_login(), 1);
    SeenEvent seen;
    ASSERT_TRUE(sink.wait(EVENT_LOGIN_RESULT, &seen)) << dump();
    ASSERT_EQ(seen.wParam, 0);
    // The own current gift that the connect announces.
    dm_Gift_SetMyGiftCount(3);
    dm_Gift_SetMyGiftId(25);
    int index = -1;
    ASSERT_EQ(service_session_enter_chat(&index, "6006"), 0);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(rig->floor.next_app()) << dump();
    room = std::make_unique<kv::test::RoomServer>(rig->floor, engine_rtcp_port(1) - 1);
    const std::size_t mark = sink.count();
    room->send(MEDIA_CONTROL_CONNECT_OK);
    ASSERT_TRUE(sink.wait(EVENT_MEDIA_STATE_CONNECT, &seen, 20s, mark)) << dump();
    ASSERT_EQ(seen.wParam, 0);
  }
  void TearDown() override {
    room.reset();
    Room::TearDown();
  }
  // The next event of `code` raised after the `from`-th, as "wParam/line".
  std::string next(int code, std::size_t from) {
    SeenEvent seen;
    if (!sink.wait(code, &seen, 20s, from)) return "none; " + dump();
    return std::to_string(seen.wParam) + "/" + seen.line;
  }
  kv::wave::MemoryBackend own_output{{}, {{}}};
  std::unique_ptr<kv::test::RoomServer> room;
};

std::uint32_t own_ssrc() {
  return static_cast<std::uint32_t>(std::stoull(kv::test::kEngineUser) & 0xFFFFFFFFu);
}

kv::test::Bytes text_bytes(const std::string& text) { return {text.begin(), text.end()}; }

kv::test::Bytes concat(kv::test::Bytes a, const kv::test::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each command as the server's parser reads it: subtype, name, the own SSRC, the length
// word of the header and data, and the data byte for byte.
TEST_F(RoomServerTest, RoomManagerCommandsReachTheServerByteForByte) {
  using kv::test::user_mark_bytes;
  const kv::test::Bytes carol = user_mark_bytes("8001", "carol");
  const auto ext = [](kv::test::Bytes mark, std::uint8_t command) {
    mark.resize(34, 0);
    mark[32] = command;
    return mark;
  };
  // The connect announced the own current gift: the count and id as "%04d%04d".
  {
    std::optional<kv::test::AppPacket> notice;
    while ((notice = rig->floor.next_app()) && notice->name != "105") {
    }
    ASSERT_TRUE(notice) << dump();
    EXPECT_EQ(notice->subtype, 9);
    EXPECT_EQ(notice->ssrc, own_ssrc());
    EXPECT_EQ(notice->data, ext(user_mark_bytes(kv::test::kEngineUser, "00030025"), 12));
  }
  const char* ids[] = {"8001", "123456789012345"};
  const struct {
    const char* name;
    std::function<int()> call;
    int result;
    int subtype;
    const char* app_name;
    std::uint16_t length;
    kv::test::Bytes data;
  } rows[] = {
      {"insert", [] { return service_chat_rooms_manager_insert(1); }, 0, 1, "101", 2, {}},
      {"grab", [] { return service_chat_rooms_manager_grab(1); }, 0, 1, "102", 2, {}},
      {"kick", [] { return service_chat_rooms_manager_kick(1, "8001", "carol"); }, 0, 8, "103", 10,
       carol},
      {"shut-up", [] { return service_chat_rooms_manager_shutup(1, "8001", "carol"); }, 0, 9, "104",
       10, ext(carol, 9)},
      {"point", [] { return service_chat_rooms_manager_point(1, "8001", "carol"); }, 0, 7, "vExO",
       10, carol},
      {"clean the list", [] { return service_chat_clean_rwl(1); }, 0, 9, "106", 10,
       ext(kv::test::Bytes(32, 0), 10)},
      {"delete from the list",
       [&ids] {
         service_chat_del_rwl(1, ids, 2);
         return 0;
       },
       0, 9, "106", 10, ext(user_mark_bytes("8001", ""), 11)},
      {"delete from the list, second id cut to 11 characters", [] { return 0; }, 0, 9, "106", 10,
       ext(user_mark_bytes("12345678901", ""), 11)},
      {"chat text of kind 2", [] { return service_message_send_chatroom(1, 2, "hello"); }, 0, 6,
       "vExO", 4, concat(text_bytes("90hello"), {0})},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), row.result);
    const std::optional<kv::test::AppPacket> p = rig->floor.next_app();
    ASSERT_TRUE(p) << dump();
    EXPECT_EQ(p->version, 2);
    EXPECT_FALSE(p->padding);
    EXPECT_EQ(p->packet_type, 204);
    EXPECT_EQ(p->subtype, row.subtype);
    EXPECT_EQ(p->name, row.app_name);
    EXPECT_EQ(p->ssrc, own_ssrc());
    EXPECT_EQ(p->length, row.length);
    EXPECT_EQ(p->data, row.data);
    EXPECT_EQ(p->raw.size(), 12 + row.data.size()) << "the data is not padded";
  }
  service_chat_del_rwl(1, ids, 0);
  EXPECT_TRUE(rig->floor.collect(300).empty()) << "a count of 0 sends nothing";
  EXPECT_EQ(service_chat_rooms_manager_insert(0), -1) << "no room in session 0";
}

// What the server tells the room reaches the user interface as its events.
TEST_F(RoomServerTest, TheServersCuesBecomeEvents) {
  const kv::test::Members queue = {{"8001", "carol"}, {"123456789012", "a name of twenty ch."}};
  const struct {
    const char* name;
    std::function<void(kv::test::RoomServer&)> cue;
    int event;
    std::string seen;  // wParam/line
  } rows[] = {
      {"member joined", [](auto& r) { r.add_member("8001", "carol"); }, EVENT_MEDIA_CHAT_ADDUSER,
       "1/8001/carol"},
      {"member left", [](auto& r) { r.del_member("8002", "dave"); }, EVENT_MEDIA_CHAT_DELUSER,
       "1/8002/dave"},
      // Ids and names from the network end inside their fields.
      {"talk queue", [&queue](auto& r) { r.queue(queue); }, EVENT_MEDIA_STATE_IN_QUEUE,
       "1/2: 8001/carol 12345678901/a name of twenty ch"},
      {"empty talk queue", [](auto& r) { r.queue({}); }, EVENT_MEDIA_STATE_IN_QUEUE, "1/0:"},
      {"queued", [](auto& r) { r.send(MEDIA_CONTROL_INQUEUE_OK); }, EVENT_MEDIA_INQUEUE_REPLY,
       "0/1"},
      {"queue full", [](auto& r) { r.send(MEDIA_CONTROL_INQUEUE_FULL); }, EVENT_MEDIA_INQUEUE_REPLY,
       "-1/1"},
      {"out of the queue", [](auto& r) { r.send(MEDIA_CONTROL_OUTQUEUE); },
       EVENT_MEDIA_OUTQUEUE_REPLY, "0/1"},
      {"shortage", [](auto& r) { r.send(MEDIA_CONTROL_SHORTAGE); }, EVENT_MEDIA_CHAT_SHORTAGE,
       "1/"},
      {"kicked", [](auto& r) { r.kick("8003", "erin"); }, EVENT_CHATROOMS_KICK_USER, "1/8003/erin"},
      {"shut up", [](auto& r) { r.shutup("8004", "frank"); }, EVENT_CHATROOMS_SHUTUP,
       "1/8004/frank"},
      {"forbidden", [](auto& r) { r.forbidden(); }, EVENT_CHATROOMS_FORBIDDEN, "1/"},
      {"chat text", [](auto& r) { r.chat(8001, "90", "hello"); }, EVENT_CHATROOMS_MESSAGE,
       "1/8001/2/hello"},
      {"chat text of an unlisted prefix", [](auto& r) { r.chat(8002, "55", "hi"); },
       EVENT_CHATROOMS_MESSAGE, "1/8002/1/hi"},
      {"gift received", [](auto& r) { r.gift_received("8001", 3, 25); }, EVENT_CHATROOMS_GIFT,
       "0/6006 0: 8001/ 25x3@0;"},
      {"gift sent", [](auto& r) { r.gift_sent(8002, 8001, 7, 12, 4); }, EVENT_CHATROOMS_GIFT,
       "0/6006 1: 8002/8001 7x12@4;"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t mark = sink.count();
    row.cue(*room);
    EXPECT_EQ(next(row.event, mark), row.seen);
  }
}

// Two sent roses: the first is shown at once, the second waits until the user interface
// says it has shown the first.
TEST_F(RoomServerTest, TheSecondRoseWaitsForTheFirst) {
  std::size_t mark = sink.count();
  room->gift_sent(8002, 8001, 1, 5, 2);
  EXPECT_EQ(next(EVENT_CHATROOMS_GIFT, mark), "0/6006 1: 8002/8001 1x5@2;");
  mark = sink.count();
  room->gift_sent(8003, 8001, 1, 6, 3);
  room->forbidden();  // a later cue: once it is seen, the second rose was handled
  EXPECT_EQ(next(EVENT_CHATROOMS_FORBIDDEN, mark), "1/");
  for (const SeenEvent& e : sink.events()) {
    if (e.code == EVENT_CHATROOMS_GIFT) {
      EXPECT_EQ(e.line, "6006 1: 8002/8001 1x5@2;");
    }
  }
  mark = sink.count();
  service_ChatRoom_GiftRoseGet();
  ASSERT_EQ(sink.count(), mark + 1) << "shown on the caller's thread; " << dump();
  EXPECT_EQ(next(EVENT_CHATROOMS_GIFT, mark), "0/6006 1: 8003/8001 1x6@3;");
  service_ChatRoom_GiftRoseGet();
  EXPECT_EQ(sink.count(), mark + 1) << "nothing waits after the second";
}

// The own talk burst goes out as AMR that tshark dissects; the server then speaks it back
// as another member, whose speech the user interface takes as PCM.
TEST_F(RoomServerTest, AnotherSpeakersBurstIsHeardThroughThePlayerData) {
  std::size_t mark = sink.count();
  ASSERT_EQ(service_media_talk_request(1), 0);
  std::optional<kv::test::AppPacket> request;
  while ((request = rig->floor.next_app()) && request->subtype != MEDIA_CONTROL_REQUEST) {
  }
  ASSERT_TRUE(request) << dump();
  room->grant();
  ASSERT_TRUE(sink.wait(EVENT_MEDIA_STATE_GRANTED, nullptr, 20s, mark)) << dump();
  std::vector<kv::test::Bytes> burst;
  while (burst.size() < 8) {
    const auto d = rig->floor.sockets().recv_rtp(5000);
    ASSERT_TRUE(d) << "speech stopped after " << burst.size() << " packets; " << dump();
    if (d->size() >= 4 && (*d)[0] == 0xFF) continue;
    burst.push_back(*d);
  }
  mark = sink.count();
  ASSERT_EQ(service_media_talk_release(1), 0);
  ASSERT_TRUE(sink.wait(EVENT_AUDIO_RECORDER_STOP, nullptr, 20s, mark)) << dump();
  rig->floor.collect(100);
  while (rig->floor.sockets().recv_rtp(0)) {
  }

  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("kv-room-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int port = rig->floor.rtp_port();
  ASSERT_TRUE(kv::test::write_udp_pcap(burst, port, dir / "burst.pcap"));
  const auto table = kv::test::tshark_fields(
      dir / "burst.pcap",
      "-d udp.port==" + std::to_string(port) +
          ",rtp -d rtp.pt==104,amr -e rtp.p_type -e rtp.ssrc -e amr.nb.toc.ft -e _ws.expert",
      4);
  fs::remove_all(dir);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->size(), burst.size());
  for (const auto& row : *table) {
    EXPECT_EQ(row[0], "104");
    EXPECT_EQ(std::stoul(row[1], nullptr, 16), own_ssrc());
    EXPECT_EQ(row[2], "7,7,7,7") << "four frames of mode 7 a packet";
    EXPECT_EQ(row[3], "") << "tshark found something amiss";
  }

  mark = sink.count();
  room->listen("8001", "carol");
  room->echo(burst, 8001, 20);
  EXPECT_EQ(next(EVENT_MEDIA_STATE_LISTEN, mark), "1/8001/carol");
  std::vector<unsigned char> pcm(3200);
  int got = 0;
  double energy = 0;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (got < static_cast<int>(burst.size()) * 1280 && std::chrono::steady_clock::now() < until) {
    int length = static_cast<int>(pcm.size());
    const int n = service_audio_player_data(pcm.data(), &length);
    EXPECT_EQ(n, length);
    if (n == 0) {
      std::this_thread::sleep_for(5ms);
      continue;
    }
    EXPECT_EQ(n, 1280) << "one packet of four frames";
    for (int i = 0; i + 1 < n; i += 2) {
      const auto sample = static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8));
      energy += static_cast<double>(sample) * sample;
    }
    got += n;
  }
  EXPECT_EQ(got, static_cast<int>(burst.size()) * 1280);
  EXPECT_GT(energy / (got / 2 + 1), 1e5) << "the tone came back, not silence";

  mark = sink.count();
  room->idle();
  EXPECT_EQ(next(EVENT_MEDIA_STATE_IDLE, mark), "1/IDLE");
}

// 0x73F arrives on the audio machine's thread: confirming the action there works, and a
// new entry and the engine's stop from that callback both finish.
TEST_F(RoomServerTest, ConfirmEnterAndStopFromTheAudioThreadsRecorderStartFinish) {
  const auto test_thread = std::this_thread::get_id();
  std::atomic<int> entered{-2};
  std::atomic<bool> other_thread{false};
  sink.on_event([&](int code, int, std::intptr_t) {
    if (code != EVENT_AUDIO_RECORDER_START) {
      if (code >= EVENT_AUDIO_PLAYER_START && code <= EVENT_AUDIO_RECORDER_STOP) {
        service_audio_action_complete();
      }
      return;
    }
    other_thread = std::this_thread::get_id() != test_thread;
    service_audio_action_complete();
    int again = -1;
    entered = service_session_enter_chat(&again, "7007");
    serviceEngineStop();
  });
  const std::size_t mark = sink.count();
  ASSERT_EQ(service_media_talk_request(1), 0);
  room->grant();
  ASSERT_TRUE(sink.wait(EVENT_AUDIO_RECORDER_START, nullptr, 20s, mark)) << dump();
  serviceEngineStop();  // waits for the one the callback handed over
  EXPECT_TRUE(other_thread.load());
  EXPECT_EQ(entered.load(), 0);
  EXPECT_EQ(serviceEngineState(), 0);
  bool exception = false;
  for (const SeenEvent& e : sink.events()) exception |= e.code == EVENT_AUDIO_EXCEPTION;
  EXPECT_FALSE(exception) << "the action confirmed inside its callback counts; " << dump();
  ASSERT_TRUE(rig->media.wait_requests(2));
  const auto asked = rig->media.requests()[1];
  EXPECT_NE(std::string(asked.begin(), asked.end()).find("7007"), std::string::npos);
  sink.on_event(nullptr);
}

}  // namespace
