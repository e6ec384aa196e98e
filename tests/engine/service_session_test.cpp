// The session codes, the chat-room prefixes and the media and audio handlers, each
// judged against tables written from the interface's own text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "engine/service_media.h"
#include "engine/service_session.h"
#include "engine/service_state.h"
#include "kestrivox/service_engine.h"
#include "kestrivox/ui_events.h"
#include "kestrivox/ui_records.h"
#include "media/audio/audio_manager.h"
#include "media/audio/audio_player_wm.h"
#include "media/audio/audio_recorder.h"
#include "media/media_events.h"
#include "platform/audio/wave_memory.h"
#include "support/engine_event_sink.h"

namespace {

using kv::test::SeenEvent;

struct CodeCase {
  const char* own;
  const char* peer;
  const char* code;
};

TEST(SessionCode, BothSidesComputeTheSameCode) {
  const CodeCase cases[] = {
      {"123", "45", "00000001450000000023"},
      {"1380000000", "1390000001", "13900000011380000000"},  // ten characters unpadded
      // Eleven characters: the last ten of each, on both sides alike.
      {"13800000001", "45", "38000000450000000001"},
      {"", "45", "00000000450000000000"},
      {"", "", "00000000000000000000"},
  };
  for (const CodeCase& c : cases) {
    SCOPED_TRACE(std::string(c.own) + " / " + c.peer);
    EXPECT_EQ(kv::engine::one_to_one_code(c.own, c.peer), c.code);
    EXPECT_EQ(kv::engine::one_to_one_code(c.peer, c.own), c.code);
  }
}

class SessionCodes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::lock_guard lock(kv::engine::facade_lock());
    std::memset(kv::engine::facade_state().session_codes, 0,
                sizeof kv::engine::facade_state().session_codes);
  }
};

TEST_F(SessionCodes, TheExportsFollowTheirTable) {
  std::strcpy(servicePocSetting()->user_id, "123");
  EXPECT_STREQ(service_get_sessionCode_1to1("45"), "00000001450000000023");

  EXPECT_EQ(service_get_sessionId_by_sessionCode(""), 0) << "an empty text matches code 0";
  service_set_sessionCode_by_sessionId(0, "00000001450000000023");
  EXPECT_EQ(service_get_sessionId_by_sessionCode(""), 1);
  service_set_sessionCode_by_sessionId(1, "6006");
  EXPECT_EQ(service_get_sessionId_by_sessionCode(""), -1);
  EXPECT_EQ(service_get_sessionId_by_sessionCode(nullptr), -1);
  EXPECT_EQ(service_get_sessionId_by_sessionCode("6006"), 1);
  EXPECT_EQ(service_get_sessionId_by_sessionCode("600"), -1) << "exact texts only";

  service_set_sessionCode_by_sessionId(2, "x");
  service_set_sessionCode_by_sessionId(-1, "x");
  service_set_sessionCode_by_sessionId(1, nullptr);
  EXPECT_EQ(service_get_sessionCode_by_sessionId(2), nullptr);
  EXPECT_EQ(service_get_sessionCode_by_sessionId(-1), nullptr);
  EXPECT_STREQ(service_get_sessionCode_by_sessionId(1), "6006");

  service_set_sessionCode_by_sessionId(1, "123456789012345678901234");
  EXPECT_STREQ(service_get_sessionCode_by_sessionId(1), "12345678901234567890") << "cut to 20";

  // Each getter's text is the caller's own copy: a later store does not change it.
  const char* held = service_get_sessionCode_by_sessionId(1);
  service_set_sessionCode_by_sessionId(1, "7007");
  EXPECT_STREQ(held, "12345678901234567890");

  EXPECT_EQ(service_get_sessionType(0), 1);
  EXPECT_EQ(service_get_sessionType(1), 2);
  EXPECT_EQ(service_get_sessionType(5), 1);
}

TEST(ChatPrefix, KindsAndPrefixesBothWays) {
  const struct {
    int kind;
    const char* prefix;
  } table[] = {{1, "00"}, {2, "90"}, {4, "11"}, {5, "10"}, {8, "01"}, {9, "02"}};
  for (const auto& row : table) {
    SCOPED_TRACE(row.kind);
    EXPECT_EQ(kv::engine::chat_prefix(row.kind), row.prefix);
    EXPECT_EQ(kv::engine::chat_kind(row.prefix), row.kind);
  }
  for (int kind : {0, 3, 6, 7, 10, -1}) EXPECT_TRUE(kv::engine::chat_prefix(kind).empty()) << kind;
  EXPECT_EQ(service_message_send_chatroom(1, 3, "hi"), -1);
  EXPECT_EQ(kv::engine::chat_kind("55"), 1) << "an unlisted prefix";
  EXPECT_EQ(kv::engine::chat_kind("9"), 1);
  EXPECT_EQ(kv::engine::chat_kind(""), 0);
  EXPECT_EQ(kv::engine::chat_kind(nullptr), 0);
}

class Handlers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& row : kv::engine::media_handlers()) {
      media_register_callback(row.type, row.handler);
    }
  }
  void TearDown() override { media_register_callbacks(nullptr); }
  SeenEvent last() {
    const auto all = sink.events();
    return all.empty() ? SeenEvent{} : all.back();
  }
  kv::test::EventSink sink;
};

// Every media event the facade turns into a user-interface event, raised for session
// 1 (result -1 where the event carries one): the code, wParam and what lParam says.
TEST_F(Handlers, EachMediaEventRaisesItsEvent) {
  using Index = void (*)(int);
  using Result = void (*)(int, int);
  using Member = void (*)(int, const char*, const char*);
  const struct {
    const char* name;
    void (*raise)();
    int event;
    int wparam;
    std::string line;
  } rows[] = {
      {"idle", [] { kv::media::raise_event<void (*)(int, int)>(MEDIA_EVENT_IDLE, 1, 0); },
       EVENT_MEDIA_STATE_IDLE, 1, "IDLE"},
      {"idle after a time-out",
       [] { kv::media::raise_event<void (*)(int, int)>(MEDIA_EVENT_IDLE, 1, 1); },
       EVENT_MEDIA_STATE_IDLE, 1, "DENY"},
      {"granted", [] { kv::media::raise_event<Index>(MEDIA_EVENT_GRANTED, 1); },
       EVENT_MEDIA_STATE_GRANTED, 1, ""},
      {"listen without a speaker", [] { kv::media::raise_event<Index>(MEDIA_EVENT_LISTEN, 1); },
       EVENT_MEDIA_STATE_LISTEN, 1, "/"},
      {"connect failed", [] { kv::media::raise_event<Result>(MEDIA_EVENT_CONNECT, 1, -1); },
       EVENT_MEDIA_STATE_CONNECT, -1, "1"},
      {"disconnect", [] { kv::media::raise_event<Index>(MEDIA_EVENT_DISCONNECT, 1); },
       EVENT_MEDIA_STATE_DISCONNECT, 0, "1"},
      {"shortage", [] { kv::media::raise_event<Index>(MEDIA_EVENT_CHAT_SHORTAGE, 1); },
       EVENT_MEDIA_CHAT_SHORTAGE, 1, ""},
      {"member added",
       [] { kv::media::raise_event<Member>(MEDIA_EVENT_CHAT_ADDUSER, 1, "8001", "carol"); },
       EVENT_MEDIA_CHAT_ADDUSER, 1, "8001/carol"},
      {"member left, id over 11 characters",
       [] {
         kv::media::raise_event<Member>(MEDIA_EVENT_CHAT_DELUSER, 1, "123456789012345",
                                        "a name well over nineteen");
       },
       EVENT_MEDIA_CHAT_DELUSER, 1, "12345678901/a name well over ni"},
      {"in-queue reply", [] { kv::media::raise_event<Result>(MEDIA_EVENT_INQUEUE_REPLY, 1, -1); },
       EVENT_MEDIA_INQUEUE_REPLY, -1, "1"},
      {"out-queue reply", [] { kv::media::raise_event<Index>(MEDIA_EVENT_OUTQUEUE_REPLY, 1); },
       EVENT_MEDIA_OUTQUEUE_REPLY, 0, "1"},
      {"kicked", [] { kv::media::raise_event<Member>(MEDIA_EVENT_KICK_USER, 1, "8002", "dave"); },
       EVENT_CHATROOMS_KICK_USER, 1, "8002/dave"},
      {"forbidden", [] { kv::media::raise_event<Index>(MEDIA_EVENT_FORBIDDEN, 1); },
       EVENT_CHATROOMS_FORBIDDEN, 1, ""},
      {"shut up", [] { kv::media::raise_event<Member>(MEDIA_EVENT_SHUTUP, 1, "8003", "erin"); },
       EVENT_CHATROOMS_SHUTUP, 1, "8003/erin"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::size_t before = sink.count();
    row.raise();
    ASSERT_EQ(sink.count(), before + 1);
    const SeenEvent seen = last();
    EXPECT_EQ(seen.code, row.event);
    EXPECT_EQ(seen.wParam, row.wparam);
    EXPECT_EQ(seen.line, row.line);
  }
}

// The queue, the chat text and the audio actions have records or devices of their own.
TEST_F(Handlers, ChatTextsCarryTheirKind) {
  using Message = void (*)(int, const char*, const char*, const char*);
  std::vector<t_chat_room_msg> got;
  sink.on_event([&got](int code, int, std::intptr_t lParam) {
    if (code != EVENT_CHATROOMS_MESSAGE || lParam == 0) return;
    auto copy = *reinterpret_cast<t_chat_room_msg*>(lParam);
    copy.text = nullptr;
    if (reinterpret_cast<t_chat_room_msg*>(lParam)->text != nullptr) {
      copy.type += 100;  // marks "a text was given"
    }
    got.push_back(copy);
  });
  kv::media::raise_event<Message>(MEDIA_EVENT_MESSAGE, 1, "4242", "90", "hello");
  kv::media::raise_event<Message>(MEDIA_EVENT_MESSAGE, 1, "123456789012345", "77", "hi");
  kv::media::raise_event<Message>(MEDIA_EVENT_MESSAGE, 1, "4242", nullptr, nullptr);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_STREQ(got[0].vexoid, "4242");
  EXPECT_EQ(got[0].type, 102);
  EXPECT_STREQ(got[1].vexoid, "12345678901") << "11 characters and the terminator";
  EXPECT_EQ(got[1].type, 101);
  EXPECT_EQ(got[2].type, 0) << "no prefix, no text";
}

TEST_F(Handlers, AudioActionsRaiseBeforeTheDeviceMoves) {
  kv::wave::MemoryBackend backend{{{}}, {{}}};
  kv::wave::set_backend(&backend);
  std::vector<std::pair<int, int>> seen;  // event, recorder running when it was raised
  sink.on_event([&seen](int code, int, std::intptr_t) {
    seen.emplace_back(code, audio_recorder_wavein_is_running());
  });
  kv::engine::ui_event_audio_action(AUDIO_ACTION_RECORDER_START, 7);
  EXPECT_EQ(audio_recorder_wavein_is_running(), 1);
  kv::engine::ui_event_audio_action(AUDIO_ACTION_RECORDER_STOP, 0);
  EXPECT_EQ(audio_recorder_wavein_is_running(), 0);
  kv::engine::ui_event_audio_action(AUDIO_ACTION_PLAYER_START, 0);
  EXPECT_EQ(audio_player_wm_is_running(), 1);
  kv::engine::ui_event_audio_action(AUDIO_ACTION_PLAYER_STOP, 1);
  audio_player_wm_join();
  kv::engine::ui_event_audio_action(AUDIO_ACTION_MANAGER_STOP, 0);
  kv::engine::ui_event_audio_action(0, 0);
  const std::vector<std::pair<int, int>> want = {{EVENT_AUDIO_RECORDER_START, 0},
                                                 {EVENT_AUDIO_RECORDER_STOP, 1},
                                                 {EVENT_AUDIO_PLAYER_START, 0},
                                                 {EVENT_AUDIO_PLAYER_STOP, 0}};
  EXPECT_EQ(seen, want);
  const auto all = sink.events();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].wParam, 7) << "wParam the argument";
  EXPECT_EQ(all[3].wParam, 1);
  kv::wave::set_backend(nullptr);

  kv::engine::g_logged_in.store(0);
  kv::engine::ui_event_audio_exception_cb();
  EXPECT_EQ(sink.count(), 4u) << "dropped while logged out";
  kv::engine::g_logged_in.store(1);
  kv::engine::ui_event_audio_exception_cb();
  kv::engine::g_logged_in.store(0);
  ASSERT_EQ(sink.count(), 5u);
  EXPECT_EQ(last().code, EVENT_AUDIO_EXCEPTION);
  EXPECT_EQ(last().wParam, 0);
}

TEST(PlayerData, AnEmptyQueueGivesNothingAndClearsTheBuffer) {
  std::vector<unsigned char> pcm(3300, 0xAA);
  int length = 3200;
  EXPECT_EQ(service_audio_player_data(pcm.data(), &length), 0);
  EXPECT_EQ(length, 0);
  EXPECT_TRUE(std::all_of(pcm.begin(), pcm.begin() + 3200, [](unsigned char b) { return b == 0; }));
  EXPECT_EQ(pcm[3200], 0xAA) << "nothing past the capacity given";
  EXPECT_EQ(service_audio_player_data(pcm.data(), nullptr), 0);
}

}  // namespace
