#include <gtest/gtest.h>

#include "media/media_events.h"

namespace {

void some_event() {}

TEST(MediaEvents, RegisteringFillsOnlyTheSlotOfItsType) {
  const struct {
    int type;
    bool has_slot;
  } cases[] = {
      {-1, false}, {0, true}, {1, true},  {2, false},  {3, true},
      {4, false},  {5, true}, {17, true}, {18, false}, {1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    media_register_callbacks(nullptr);
    media_register_callback(c.type, some_event);
    for (int type = -1; type <= MEDIA_EVENT_TYPE_COUNT; ++type) {
      const bool filled = kv::media::event_slot(type) == some_event;
      EXPECT_EQ(filled, c.has_slot && type == c.type) << "slot " << type;
    }
  }
  media_register_callbacks(nullptr);
}

}  // namespace
