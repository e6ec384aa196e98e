// The one media timer that floor control arms for its request and release repeats; the
// media thread ticks it once per pass.
#pragma once

using media_timer_fn = void (*)(int count, int dataInt, void* dataPtr);

// Arms the timer (count and elapsed 0), replacing whatever was armed.
void media_timer_set(int type, media_timer_fn callback, int timeout_ms, int dataInt, void* dataPtr);
void media_timer_clear();
// Clears the timer when `type` is armed.
void media_timer_kill(int type);

namespace kv::media {

// One pass's tick: `elapsed_ms` more, and the callback at each expiry, called outside
// the timer's lock so that it may clear or re-arm the timer.
void media_timer_tick(int elapsed_ms);

}  // namespace kv::media
