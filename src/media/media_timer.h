// The one media timer that floor control arms for its request and release repeats; the
// media thread ticks it on each pass and wakes for its expiry. It counts clock time, so
// how often the thread passes does not change when it expires.
#pragma once

#include <chrono>
#include <optional>

using media_timer_fn = void (*)(int count, int dataInt, void* dataPtr);

// Arms the timer (count and elapsed 0), replacing whatever was armed.
void media_timer_set(int type, media_timer_fn callback, int timeout_ms, int dataInt, void* dataPtr);
void media_timer_clear();
// Clears the timer when `type` is armed.
void media_timer_kill(int type);

namespace kv::media {

// Calls the callback when `timeout` has passed since the timer was armed or last
// expired, outside the timer's lock so that it may clear or re-arm the timer.
void media_timer_tick();
// Real time until the next expiry (zero when due); nothing when disarmed.
std::optional<std::chrono::nanoseconds> media_timer_remaining();

}  // namespace kv::media
