// Test helpers over the event table: a payload of the kind an event carries, built
// from the record descriptions, ready to be dispatched and released through the table.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/ui_event_table.h"
#include "support/engine_records.h"

namespace kv::test {

struct EventPayload {
  int wParam = 0;
  std::intptr_t lParam = 0;
};

// A fully populated payload for `event`: a record filled in every field, an array of
// `entries` records (wParam counts them), a text, an integer, or nothing.
inline EventPayload make_payload(const ui::EventDesc& event, int entries = 2) {
  EventPayload payload;
  switch (event.payload) {
    case ui::PayloadKind::none:
      break;
    case ui::PayloadKind::integer:
      payload.lParam = 7;
      break;
    case ui::PayloadKind::text:
      payload.lParam = reinterpret_cast<std::intptr_t>(strdup(event.name));
      break;
    case ui::PayloadKind::record:
    case ui::PayloadKind::record_one:
      payload.lParam = reinterpret_cast<std::intptr_t>(make_filled(event.record()));
      break;
    case ui::PayloadKind::record_counted: {
      RecordFill fill;
      const ui::RecordDesc& desc = event.record();
      payload.wParam = entries;
      payload.lParam = reinterpret_cast<std::intptr_t>(fill_array(desc, entries, fill, 0));
      break;
    }
  }
  return payload;
}

}  // namespace kv::test
