// Fault injection over the tracked allocator: a body runs once per allocation it
// makes, with that allocation failing, and must say so and give back what it took.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "foundation/mem.h"

namespace kv::test {

// `body` returns true when it did all of its work. A first run fails nothing and
// numbers the body's allocations; then, for each of them and in both failure modes
// (that allocation alone, and it with every later one), a run with it failing must
// return false. Every run must leave the live-block count as it found it. Returns the
// number of allocations of the first run.
template <class Body>
std::uint64_t expect_each_allocation_failure_reported(Body&& body) {
  const std::int64_t live = mem::live_blocks();
  mem::fail_allocation(0);
  const bool clean = body();
  const std::uint64_t points = mem::stop_failing();
  EXPECT_TRUE(clean) << "the run without a failure did not succeed";
  EXPECT_EQ(mem::live_blocks(), live) << "the run without a failure kept blocks";
  for (const mem::Failure mode : {mem::Failure::once, mem::Failure::from_then_on}) {
    const char* mode_name = mode == mem::Failure::once ? "once" : "from then on";
    for (std::uint64_t n = 1; n <= points; ++n) {
      mem::fail_allocation(n, mode);
      const bool done = body();
      const std::uint64_t asked = mem::stop_failing();
      // A body whose allocations vary from run to run may not reach the n-th.
      if (asked >= n) {
        EXPECT_FALSE(done) << "allocation " << n << " of " << points << " failed (" << mode_name
                           << ") and the body still reported success";
      }
      EXPECT_EQ(mem::live_blocks(), live)
          << "allocation " << n << " of " << points << " failed (" << mode_name
          << ") and the body kept " << mem::live_blocks() - live << " blocks";
      // The first fault found is the one to read; the rest would repeat it.
      if (::testing::Test::HasFailure()) return points;
    }
  }
  return points;
}

}  // namespace kv::test
