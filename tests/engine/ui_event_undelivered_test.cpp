// Events raised while no callback is registered. This binary registers a callback
// only in its last test, since a registration cannot be undone.
#include <gtest/gtest.h>

#include <vector>

#include "engine/ui_event_dispatch.h"
#include "engine/ui_event_table.h"
#include "support/engine_events.h"

namespace {

// Under asan a payload that the dispatcher drops without releasing fails the run.
TEST(UndeliveredEvent, EveryPayloadIsReleased) {
  serviceSetEventCallback(nullptr);
  for (const kv::ui::EventDesc& e : kv::ui::kEvents) {
    SCOPED_TRACE(e.name);
    const kv::test::EventPayload payload = kv::test::make_payload(e);
    EXPECT_EQ(dispatch_event(e.code, payload.wParam, payload.lParam), payload.lParam);
  }
  // An empty array of groups with its block, counted by wParam 0.
  dispatch_event(EVENT_CONTACT_PREFER_TREE, 0, reinterpret_cast<intptr_t>(calloc(1, 16)));
}

TEST(UndeliveredEvent, ContactTailIsReleased) {
  kv::test::RecordFill fill;
  auto* users =
      static_cast<t_ui_user*>(kv::test::fill_array(kv::ui::record_desc<t_ui_user>(), 2, fill, 0));
  dispatch_event_info_param_for_users(EVENT_CONTACT_SEARCH, t_dm_error_code{0, 0, nullptr}, users,
                                      2, strdup("7"));
}

std::vector<int> g_seen;
void remember(int event, int, intptr_t) { g_seen.push_back(event); }

TEST(UndeliveredEvent, LaterCallbackSeesOnlyLaterEvents) {
  dispatch_event(EVENT_LOGIN_RESULT, 0, 0);
  serviceSetEventCallback(remember);
  EXPECT_TRUE(g_seen.empty());
  dispatch_event(EVENT_LOGOUT_RESULT, 0, 0);
  EXPECT_EQ(g_seen, std::vector<int>{EVENT_LOGOUT_RESULT});
}

}  // namespace
