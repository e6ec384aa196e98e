// The bridge's time of day: local wall-clock time as "HH:MM:SS.mmm", used by the
// trace lines and by the time stamp of every queued event.
#pragma once

#include <array>

#include "foundation/clock.h"

namespace kv::ane {

// 12 characters and the terminating NUL in a 16-byte text.
using ClockText = std::array<char, 16>;

ClockText clock_text(kv::clock::WallTime when);
inline ClockText clock_text_now() { return clock_text(kv::clock::wall_now()); }

}  // namespace kv::ane
