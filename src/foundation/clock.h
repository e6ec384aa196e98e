// The one seam for time: every wait, sleep and clock read of the engine goes through
// here, so tests can run the protocol's seconds in milliseconds (time scale) and move
// the wall clock (wall source). The defaults are real time.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace kv::clock {

using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using WallSource = WallTime (*)();

// Every duration passed to scaled() is divided by this (1 unless a test or the
// KV_TIME_SCALE environment variable raises it).
void set_time_scale(unsigned divisor);
unsigned time_scale();
std::chrono::nanoseconds scaled(std::chrono::nanoseconds nominal);

void set_wall_source(WallSource source);  // nullptr restores the system clock
WallTime wall_now();
// The wall clock in whole seconds since the epoch, through the wall source when a test
// set one; without one it costs a fraction of wall_now().
std::int64_t wall_seconds();
MonoTime mono_now();

// Sleeps the scaled duration.
void sleep_for(std::chrono::nanoseconds nominal);

// Waits on `cv` for at most the scaled duration or until `done()`; returns done().
template <class Predicate>
bool wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
              std::chrono::nanoseconds nominal, Predicate done) {
  return cv.wait_for(lock, scaled(nominal), done);
}

}  // namespace kv::clock
