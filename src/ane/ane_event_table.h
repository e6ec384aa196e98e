// What the script receives as an event's parameter, and how the payload goes back to
// the engine, one row per event code from EVENT_LOGIN_RESULT to EVENT_LOCATION_REPORT.
#pragma once

#include <cstdint>

#include "engine/ui_event_table.h"
#include "platform/fre/fre.h"

namespace kv::ane {

// Builds the parameter object from the event's two values; runs on the runtime's thread.
using ConvertParam = FREObject (*)(std::int32_t wParam, std::intptr_t lParam);

struct EventParamRow {
  std::uint32_t code;
  ConvertParam convert;
  kv::ui::ReleasePayload release;  // nullptr when the payload owns nothing
};

// The row of `code`, or nullptr for a code outside the table.
const EventParamRow* event_param_row(std::uint32_t code);

// A NUL-terminated text that is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(const char* text);

}  // namespace kv::ane
