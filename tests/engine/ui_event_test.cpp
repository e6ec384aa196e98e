#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/ui_event_dispatch.h"
#include "engine/ui_event_table.h"
#include "support/engine_events.h"

namespace {

using kv::ui::EventDesc;
using kv::ui::kEvents;
using kv::ui::PayloadKind;

struct Seen {
  int event;
  int wParam;
  std::intptr_t lParam;
};

std::mutex g_seen_lock;
std::vector<Seen> g_seen;

void record_event(int event, int wParam, std::intptr_t lParam) {
  std::lock_guard<std::mutex> hold(g_seen_lock);
  g_seen.push_back({event, wParam, lParam});
}

std::vector<Seen> take_seen() {
  std::lock_guard<std::mutex> hold(g_seen_lock);
  return std::exchange(g_seen, {});
}

class EventDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    serviceSetEventCallback(record_event);
    take_seen();
  }
};

TEST(EventTable, CoversEveryCodeOnceInOrder) {
  std::set<std::string> names;
  int expected = kv::ui::kFirstEvent;
  for (const EventDesc& e : kEvents) {
    SCOPED_TRACE(e.name);
    // The two codes the interface leaves unused.
    if (expected == 0x722 || expected == 0x736) ++expected;
    EXPECT_EQ(e.code, expected++);
    EXPECT_EQ(std::strncmp(e.name, "EVENT_", 6), 0);
    EXPECT_TRUE(names.insert(e.name).second);
    EXPECT_EQ(kv::ui::find_event(e.code), &e);
    const bool record = e.payload == PayloadKind::record || e.payload == PayloadKind::record_one ||
                        e.payload == PayloadKind::record_counted;
    EXPECT_EQ(e.record != nullptr, record);
    EXPECT_EQ(e.release != nullptr, record || e.payload == PayloadKind::text);
  }
  EXPECT_EQ(expected - 1, kv::ui::kLastEvent);
  EXPECT_EQ(kv::ui::kLastEvent, 0x78E);
  EXPECT_EQ(kv::ui::find_event(0x722), nullptr);
  EXPECT_EQ(kv::ui::find_event(0x736), nullptr);
  EXPECT_EQ(kv::ui::find_event(0x78F), nullptr);
}

TEST_F(EventDispatch, EveryEventReachesTheCallbackAndReleasesThroughTheTable) {
  for (const EventDesc& e : kEvents) {
    SCOPED_TRACE(e.name);
    const kv::test::EventPayload payload = kv::test::make_payload(e);
    EXPECT_EQ(dispatch_event(e.code, payload.wParam, payload.lParam), payload.lParam);
    const std::vector<Seen> seen = take_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, e.code);
    EXPECT_EQ(seen[0].wParam, payload.wParam);
    EXPECT_EQ(seen[0].lParam, payload.lParam);
    // The receiver owns it now and hands it back the way the table says.
    kv::ui::release_payload(seen[0].event, seen[0].wParam, seen[0].lParam);
  }
}

TEST_F(EventDispatch, EmptyCallbackKeepsThePreviousOne) {
  serviceSetEventCallback(nullptr);
  dispatch_event(EVENT_LOGIN_RESULT, 3, 0);
  const std::vector<Seen> seen = take_seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].wParam, 3);
}

void reenter(int event, int wParam, std::intptr_t lParam) {
  record_event(event, wParam, lParam);
  if (event == EVENT_LOGIN_RESULT) dispatch_event(EVENT_CONTACT_NOTIFY_TO_SYNC, 0, 0);
}

TEST_F(EventDispatch, CallbackMayRaiseAnotherEvent) {
  serviceSetEventCallback(reenter);
  dispatch_event(EVENT_LOGIN_RESULT, 0, 0);
  const std::vector<Seen> seen = take_seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].event, EVENT_LOGIN_RESULT);
  EXPECT_EQ(seen[1].event, EVENT_CONTACT_NOTIFY_TO_SYNC);
}

std::atomic<int> g_first_calls{0};
std::atomic<int> g_second_calls{0};
void count_first(int, int, std::intptr_t lParam) {
  ++g_first_calls;
  kv::ui::release_payload(EVENT_NEWS_UPDATE, 0, lParam);
}
void count_second(int, int, std::intptr_t lParam) {
  ++g_second_calls;
  kv::ui::release_payload(EVENT_NEWS_UPDATE, 0, lParam);
}

// Events come from the SIP, media, audio and data-management threads at once while
// the user interface may register its callback again.
TEST(EventDispatchThreads, ConcurrentDispatchAndRegistration) {
  serviceSetEventCallback(count_first);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        dispatch_event(EVENT_NEWS_UPDATE, 0, reinterpret_cast<std::intptr_t>(strdup("news")));
      }
    });
  }
  serviceSetEventCallback(count_second);
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(g_first_calls + g_second_calls, kThreads * kEach);
}

TEST_F(EventDispatch, ResultHelperMapsTheErrorCode) {
  const struct {
    int code;
    int wParam;
  } cases[] = {{0, 0}, {1, -1}, {431, -1}, {-5, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    dispatch_event_info_param(EVENT_USERINFO_UNREGISTER, t_dm_error_code{0, c.code, nullptr});
    const std::vector<Seen> seen = take_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, EVENT_USERINFO_UNREGISTER);
    EXPECT_EQ(seen[0].wParam, c.wParam);
    EXPECT_EQ(seen[0].lParam, 0);
  }
}

t_ui_user* make_users(int count) {
  kv::test::RecordFill fill;
  return static_cast<t_ui_user*>(
      kv::test::fill_array(kv::ui::record_desc<t_ui_user>(), count, fill, 0));
}

// Every path of the contact tail releases what it was handed; asan shows a path that
// does not.
TEST_F(EventDispatch, UsersHelperOwnsWhatItIsHanded) {
  char reason[] = "no such user";
  const struct {
    const char* name;
    int code;
    bool users;
    bool version;
    bool reason;
    int wParam;
    bool record;
  } cases[] = {
      {"failure with users and version", 1, true, true, true, -1, false},
      {"failure without users", 1, false, true, false, -1, false},
      {"success without users", 0, false, true, false, 0, false},
      {"success with users, version and reason", 0, true, true, true, 0, true},
      {"success with users alone", 0, true, false, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t_ui_user* users = c.users ? make_users(3) : nullptr;
    char* version = c.version ? strdup("v42") : nullptr;
    dispatch_event_info_param_for_users(EVENT_CONTACT_GET,
                                        t_dm_error_code{0, c.code, c.reason ? reason : nullptr},
                                        users, c.users ? 3 : 0, version);
    const std::vector<Seen> seen = take_seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].event, EVENT_CONTACT_GET);
    EXPECT_EQ(seen[0].wParam, c.wParam);
    EXPECT_EQ(seen[0].lParam != 0, c.record);
    if (!c.record) continue;
    auto* info = reinterpret_cast<t_ui_event_param_info*>(seen[0].lParam);
    EXPECT_EQ(info->contacts, users);
    EXPECT_EQ(info->contact_count, 3);
    EXPECT_EQ(info->groups, nullptr);
    EXPECT_EQ(info->group_count, 0);
    if (c.reason) {
      ASSERT_NE(info->info, nullptr);
      EXPECT_NE(info->info, reason);
      EXPECT_STREQ(info->info, reason);
      EXPECT_STREQ(info->version, "v42");
    } else {
      EXPECT_EQ(info->info, nullptr);
      EXPECT_EQ(info->version, nullptr);
    }
    service_free_param_info(info);
  }
}

}  // namespace
