/*
 * Formats a wall-clock time as local time of day, split into whole seconds for localtime_r and a
 * remainder for the milliseconds.
 */
#include "ane/ane_clock_text.h"

#include <cstdio>
#include <ctime>

namespace kv::ane {

ClockText clock_text(kv::clock::WallTime when) {
  using namespace std::chrono;
  const std::time_t seconds =
      system_clock::to_time_t(time_point_cast<system_clock::duration>(when));
  // Before the epoch the remainder is negative and gets 1000 added below: -250 prints as 750.
  const auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  ClockText out{};
  std::snprintf(out.data(), out.size(), "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min,
                local.tm_sec, static_cast<int>(millis < 0 ? millis + 1000 : millis));
  return out;
}

}  // namespace kv::ane
