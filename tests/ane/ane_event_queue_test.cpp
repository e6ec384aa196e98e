// The queue's time stamps on the clock seam, in-process: the time of day each event
// was queued, across second boundaries and a clock that goes back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "ane/ane_events.h"
#include "foundation/clock.h"
#include "kestrivox/ui_events.h"
#include "platform/fre/fre_host.h"

namespace {

using namespace std::chrono;

// 09:05:07.042 on some day, in UTC, moved by the current case.
milliseconds g_offset{0};
kv::clock::WallTime stepped_time() {
  return system_clock::time_point(seconds(1798362307) + milliseconds(42) + g_offset);
}

TEST(BridgeQueue, EachEventCarriesTheTimeOfDayItWasQueuedAt) {
  setenv("TZ", "UTC", 1);
  tzset();
  kv::clock::set_wall_source(stepped_time);
  kv::fre::Host host;
  FREContext ctx = host.new_context();
  ane_queue_open();
  ane_set_context(ctx);

  const struct {
    milliseconds offset;
    const char* expected;
  } cases[] = {
      {0ms, "09:05:07.042"},          {957ms, "09:05:07.999"},    {958ms, "09:05:08.000"},
      {1'001ms, "09:05:08.043"},      {-1'043ms, "09:05:05.999"}, {3'600'000ms, "10:05:07.042"},
      {53'692'958ms, "00:00:00.000"},
  };
  for (const auto& c : cases) {
    g_offset = c.offset;
    ASSERT_TRUE(ane_event_queue_push(EVENT_SESSION_RELEASED, 0, 0));
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    kv::fre::Host::Scope scope(host);
    const kv::fre::ValuePtr event = scope.value(ane_ui_callback(ctx, nullptr, 0, nullptr));
    ASSERT_TRUE(event && event->elements.size() == 4);
    EXPECT_TRUE(kv::fre::is_string(event->elements[3], c.expected));
  }
  ane_queue_close();
  host.delete_context(ctx);
  kv::clock::set_wall_source(nullptr);
}

}  // namespace
