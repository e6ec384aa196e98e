// Room gifts as the user interface sees them: the raiser's gate and record, the media
// layer's gift notices with the rose queue behind them, and the export that shows the
// next rose.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dm/dm_chatroom.h"
#include "dm/dm_gift.h"
#include "engine/service_media.h"
#include "engine/service_room_gift.h"
#include "engine/service_state.h"
#include "kestrivox/service_dm.h"
#include "kestrivox/service_engine.h"
#include "kestrivox/ui_events.h"
#include "media/media_events.h"
#include "support/engine_event_sink.h"

namespace {

using kv::test::SeenEvent;
using Gift = void (*)(int, int, const char*, const char*, int, int, int);

constexpr char kOwn[] = "4711";

class RoomGift : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installs the facade's own rows, so a gift raised in a test runs through the same table that
    // the last tests of these handlers check.
    for (const auto& row : kv::engine::media_handlers()) {
      media_register_callback(row.type, row.handler);
    }
    std::memset(servicePocSetting(), 0, sizeof(t_ui_poc_setting));
    std::strcpy(servicePocSetting()->user_id, kOwn);
    // Two sessions with known states: 0 has no room code and 1 belongs to room 6006. Gifts are
    // raised for a session number, and the code found for it becomes the room in the record.
    service_set_sessionCode_by_sessionId(0, "");
    service_set_sessionCode_by_sessionId(1, "6006");
    // The rose queue and the own gift are held outside the fixture. A rose left over from an
    // earlier test would make the next one wait instead of being shown at once.
    dm_Gift_Rose_Clean();
    dm_Gift_SetMyGiftId(0);
    dm_Gift_SetMyGiftCount(0);
    kv::engine::g_logged_in.store(1);
  }
  void TearDown() override {
    // The login flag goes first, so that nothing is raised while the queue and the session code
    // are being cleared.
    kv::engine::g_logged_in.store(0);
    dm_Gift_Rose_Clean();
    service_set_sessionCode_by_sessionId(1, "");
    media_register_callbacks(nullptr);
  }
  static void gift(int session, int kind, const char* id, const char* name, int gift_id, int count,
                   int level = 0) {
    // The handler is stored as a generic function pointer, so the compiler cannot compare it with
    // Gift. This type has to match the handler's real parameters exactly; a mismatch would be
    // undefined behaviour. In the calls below kind 1 is a sent gift and 0 a received one, and it
    // turns up as the record's value.
    kv::media::raise_event<Gift>(MEDIA_EVENT_GIFT, session, kind, id, name, gift_id, count, level);
  }
  // Flattens an event to "code/wParam/record", which lets a whole sequence be compared as strings.
  // gift_line builds its expectations in the same layout and must change along with it.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const SeenEvent& e : sink.events()) {
      out.push_back(std::to_string(e.code) + "/" + std::to_string(e.wParam) + "/" + e.line);
    }
    return out;
  }
  static std::string gift_line(int wparam, const std::string& what) {
    return std::to_string(EVENT_CHATROOMS_GIFT) + "/" + std::to_string(wparam) + "/" + what;
  }
  kv::test::EventSink sink;
};

TEST_F(RoomGift, TheRaiserShowsEntriesOrAFailure) {
  t_dm_online_member two[2]{};
  std::strcpy(two[0].user_id, "8001");
  std::strcpy(two[0].user_name, "carol");
  two[0].gift_id = 25;
  two[0].gift_count = 3;
  two[0].giftLevel = 2;
  // Filling the arrays to the last byte leaves no terminator, so the raiser has to stop at the
  // field size. The expected id has 11 nines: the last place in the record is kept for the
  // terminator.
  std::memset(two[1].user_id, '9', sizeof two[1].user_id);  // unterminated, as a reply may be
  std::memset(two[1].user_name, 'n', sizeof two[1].user_name);
  const struct {
    const char* name;
    int code;
    const char* room;
    t_dm_online_member* members;
    int count;
    std::string line;  // "" when nothing is raised
  } cases[] = {
      {"two entries", 0, "6006", two, 2,
       gift_line(0, "6006 7: 8001/carol 25x3@2; 99999999999/nnnnnnnnnnnnnnnnnnn 0x0@0;")},
      {"a failure", 433, "6006", two, 2, gift_line(-1, "")},
      {"no entries", 0, "6006", nullptr, 2, gift_line(-1, "")},
      {"a count of 0", 0, "6006", two, 0, gift_line(-1, "")},
      {"no room code", 0, "", two, 2, gift_line(-1, "")},
      {"a NULL room code", 0, nullptr, two, 2, gift_line(-1, "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sink.count();
    t_dm_error error{};
    error.code = c.code;
    kv::engine::ui_event_ChatRooms_Gift(error, c.room, c.members, c.count, 7);
    // A failure is raised as well, as one event with -1 and an empty line, so the count must grow
    // by one in every row.
    ASSERT_EQ(sink.count(), before + 1);
    EXPECT_EQ(lines().back(), c.line);
  }
  kv::engine::g_logged_in.store(0);
  // The arguments are those of a successful call, so the login flag is the only thing that can
  // hold this event back. The total therefore stays at one event per row above.
  kv::engine::ui_event_ChatRooms_Gift(t_dm_error{}, "6006", two, 2, 0);
  EXPECT_EQ(sink.count(), std::size(cases)) << "nothing while logged out";
}

// Two sent roses in a row: the first is shown and queued, the second only queued; the
// export drops the shown one and shows the second; once it is shown, nothing follows.
TEST_F(RoomGift, SentRosesWaitTheirTurn) {
  gift(1, 1, "8001", "carol", 1, 5, 2);
  gift(1, 1, "8002", "dave", 1, 9, 3);
  EXPECT_EQ(lines(), std::vector<std::string>{gift_line(0, "6006 1: 8001/carol 1x5@2;")});
  service_ChatRoom_GiftRoseGet();
  EXPECT_EQ(lines().back(), gift_line(0, "6006 1: 8002/dave 1x9@3;")) << "value 1 from the export";
  EXPECT_EQ(sink.count(), 2u);
  // A shown rose keeps its place until the next call of the export. That is what makes a rose
  // arriving in the meantime wait: the queue is not empty, so it is added without being shown.
  EXPECT_EQ(dm_Gift_Rose_IsEmpty(), 0) << "the shown rose stays at the head";
  service_ChatRoom_GiftRoseGet();
  EXPECT_EQ(sink.count(), 2u) << "a queue of one: removed, nothing shown";
  EXPECT_EQ(dm_Gift_Rose_IsEmpty(), 1);
  // On an empty queue the export does nothing, so a surplus call is harmless to the event count.
  service_ChatRoom_GiftRoseGet();
  EXPECT_EQ(sink.count(), 2u);

  // With the queue empty again, the next rose is shown at once.
  gift(1, 1, "8003", "erin", 1, 1);
  EXPECT_EQ(sink.count(), 3u);
}

TEST_F(RoomGift, OtherGiftsAreShownAtOnceAndNotQueued) {
  gift(1, 1, "8001", "carol", 1, 5);  // a rose waits at the head
  // It takes both kind 1 and gift id 1 for a gift to be queued; the first two rows miss one
  // condition each. A null name is shown as an empty one and does not stop the gift.
  const struct {
    const char* name;
    int kind;
    int gift_id;
    const char* user_name;
    std::string line;
  } cases[] = {
      {"a received rose", 0, 1, "dave", "6006 0: 8002/dave 1x4@0;"},
      {"a sent gift of another kind", 1, 25, "dave", "6006 1: 8002/dave 25x4@0;"},
      {"a received gift without a name", 0, 25, nullptr, "6006 0: 8002/ 25x4@0;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = sink.count();
    gift(1, c.kind, "8002", c.user_name, c.gift_id, 4);
    ASSERT_EQ(sink.count(), before + 1);
    EXPECT_EQ(lines().back(), gift_line(0, c.line));
  }
  // The export removes one rose. If one of the other gifts had been queued too, the queue would
  // still hold something afterwards.
  service_ChatRoom_GiftRoseGet();
  EXPECT_EQ(dm_Gift_Rose_IsEmpty(), 1) << "only the rose was queued";
}

TEST_F(RoomGift, TheOwnGiftIsKeptWhateverWasShown) {
  const struct {
    const char* name;
    bool logged_in;
    int session;
    const char* id;
    bool raised;
    // Raising the event and keeping the own gift are decided separately. A session without a code
    // raises nothing, yet the own gift is kept; while logged out neither happens.
    int own_id;  // the own gift id afterwards (the count follows it)
  } cases[] = {
      {"own gift in the room", true, 1, kOwn, true, 25},
      {"own gift in a session without a code", true, 0, kOwn, false, 26},
      {"another member's gift", true, 1, "8001", true, 0},
      {"logged out", false, 1, kOwn, false, 0},
      {"no user id", true, 1, nullptr, false, 0},
      {"an empty user id", true, 1, "", false, 0},
  };
  // The id grows by one per row, so the expected value shows which row stored it: 25 for the
  // first, 26 for the second. The count is the id plus 100, for example 125, so mixing up the two
  // would be noticed.
  int gift_id = 25;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for every row, so that 0 afterwards means this row kept nothing and is not left over
    // from the row before.
    dm_Gift_SetMyGiftId(0);
    dm_Gift_SetMyGiftCount(0);
    kv::engine::g_logged_in.store(c.logged_in ? 1 : 0);
    const std::size_t before = sink.count();
    gift(c.session, 0, c.id, "name", gift_id, gift_id + 100);
    EXPECT_EQ(sink.count(), before + (c.raised ? 1 : 0));
    EXPECT_EQ(dm_Gift_GetMyGiftId(), c.own_id);
    EXPECT_EQ(dm_Gift_GetMyGiftCount(), c.own_id == 0 ? 0 : c.own_id + 100);
    ++gift_id;
  }
  EXPECT_EQ(dm_Gift_Rose_IsEmpty(), 1);
}

// A rose of a session whose code went away takes the whole queue with it.
TEST_F(RoomGift, ARoseWithoutItsSessionCodeCleansTheQueue) {
  gift(1, 1, "8001", "carol", 1, 5);
  gift(1, 1, "8002", "dave", 1, 6);
  gift(1, 1, "8003", "erin", 1, 7);
  ASSERT_EQ(sink.count(), 1u);
  service_set_sessionCode_by_sessionId(1, "");
  // The head, already shown, is removed; the next rose finds no room code, and the rest is dropped
  // instead of being tried one by one. A single call takes the queue from three roses to none.
  service_ChatRoom_GiftRoseGet();
  EXPECT_EQ(sink.count(), 1u);
  EXPECT_EQ(dm_Gift_Rose_IsEmpty(), 1);
}

// The connect result empties the queue before the user interface hears of it.
TEST_F(RoomGift, AConnectResultEmptiesTheQueueFirst) {
  using Result = void (*)(int, int);
  gift(1, 1, "8001", "carol", 1, 5);
  gift(1, 1, "8002", "dave", 1, 6);
  // The start value of -1 separates "the event never came" from "the queue still held roses",
  // which would be 0.
  int empty_when_raised = -1;
  // The check runs inside the event callback because the order is what matters. Looking at the
  // queue after raise_event returns could not tell whether it was emptied before or after the
  // event.
  sink.on_event([&](int code, int, std::intptr_t) {
    if (code == EVENT_MEDIA_STATE_CONNECT) empty_when_raised = dm_Gift_Rose_IsEmpty();
  });
  kv::media::raise_event<Result>(MEDIA_EVENT_CONNECT, 1, 0);
  EXPECT_EQ(empty_when_raised, 1);
  service_ChatRoom_GiftRoseGet();
  // The last event is still the connect result, so the export found no rose to show.
  EXPECT_EQ(lines().back(), std::to_string(EVENT_MEDIA_STATE_CONNECT) + "/0/1");
}

// The media thread appends while the user interface takes roses: each rose is shown
// exactly once.
TEST_F(RoomGift, RosesAppendedWhileTakenAreEachShownOnce) {
  constexpr int kRoses = 200;
  std::mutex lock;
  std::vector<int> shown;
  // This callback runs on both threads: on the media thread when a rose is shown at once, and on
  // the test's thread when the export shows the next one. Hence the mutex around the vector.
  // Events without a record are skipped before the pointer is used.
  sink.on_event([&](int code, int, std::intptr_t lParam) {
    if (code != EVENT_CHATROOMS_GIFT || lParam == 0) return;
    std::lock_guard hold(lock);
    shown.push_back(reinterpret_cast<const t_ui_chat_info_one*>(lParam)->members[0].giftCount);
  });
  std::atomic<bool> done{false};
  std::thread media([&done] {
    // The gift count serves as a serial number from 0 to 199, so a lost or doubled rose can be
    // recognised by its number.
    for (int i = 0; i < kRoses; ++i) gift(1, 1, "8001", "carol", 1, i);
    done = true;
  });
  while (!done.load()) service_ChatRoom_GiftRoseGet();
  // After the join no more roses are added, so the loop that follows can empty the queue, and the
  // vector can then be read without the lock.
  media.join();
  while (dm_Gift_Rose_IsEmpty() == 0) service_ChatRoom_GiftRoseGet();
  // Sorted because two threads record the roses and the order of entries is not what is tested.
  // Comparing with 0 to 199 finds both gaps and repeats.
  std::sort(shown.begin(), shown.end());
  std::vector<int> want(kRoses);
  for (int i = 0; i < kRoses; ++i) want[i] = i;
  EXPECT_EQ(shown, want);
}

// Registration steps 7 to 22: the media event each step fills, in the steps' order.
TEST(MediaHandlers, OneRowPerStepInTheStepsOrder) {
  const int steps[] = {
      MEDIA_EVENT_IDLE,          MEDIA_EVENT_GRANTED,        MEDIA_EVENT_LISTEN,
      MEDIA_EVENT_IN_QUEUE,      MEDIA_EVENT_CONNECT,        MEDIA_EVENT_DISCONNECT,
      MEDIA_EVENT_CHAT_SHORTAGE, MEDIA_EVENT_CHAT_ADDUSER,   MEDIA_EVENT_CHAT_DELUSER,
      MEDIA_EVENT_INQUEUE_REPLY, MEDIA_EVENT_OUTQUEUE_REPLY, MEDIA_EVENT_MESSAGE,
      MEDIA_EVENT_KICK_USER,     MEDIA_EVENT_FORBIDDEN,      MEDIA_EVENT_SHUTUP,
      MEDIA_EVENT_GIFT,
  };
  const auto rows = kv::engine::media_handlers();
  // The sizes must agree before the loop, which uses the row index on the steps array too.
  ASSERT_EQ(rows.size(), std::size(steps));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i + 7);
    EXPECT_EQ(rows[i].type, steps[i]);
    EXPECT_NE(rows[i].handler, nullptr);
  }
  // Pins down which function handles gifts, since the loop only checks that a handler is present.
  // The cast brings it to the generic pointer type of the rows.
  EXPECT_EQ(rows.back().handler,
            reinterpret_cast<media_callback_fn>(&kv::engine::ui_event_ChatRooms_Gift_Media));
}

TEST(RoomListDelete, NothingToSendWithoutIds) {
  const char* ids[] = {"8001"};
  // The delete call returns nothing, so these lines can show only that a null list, a count of 0,
  // a negative count and an unknown session are all survived. The two manager calls do report the
  // unknown session, with -1.
  service_chat_del_rwl(1, nullptr, 1);
  service_chat_del_rwl(1, ids, 0);
  service_chat_del_rwl(1, ids, -2);
  service_chat_del_rwl(9, ids, 1);  // no such session: the media layer sends nothing
  EXPECT_EQ(service_chat_rooms_manager_insert(9), -1);
  EXPECT_EQ(service_chat_rooms_manager_grab(9), -1);
}

}  // namespace
