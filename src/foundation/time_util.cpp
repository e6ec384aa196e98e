#include "foundation/time_util.h"

#include <chrono>

#include "foundation/clock.h"

namespace {

struct WallParts {
  std::uint32_t seconds;
  std::uint32_t micros;
};

WallParts wall_parts() {
  using namespace std::chrono;
  const auto since_epoch = duration_cast<microseconds>(kv::clock::wall_now().time_since_epoch());
  const auto count = static_cast<std::uint64_t>(since_epoch.count());
  return {static_cast<std::uint32_t>(count / 1000000U),
          static_cast<std::uint32_t>(count % 1000000U)};
}

}  // namespace

// Unsigned arithmetic so the wrap is defined; the result is the same bit pattern.
std::int32_t time_now_ms() {
  const WallParts now = wall_parts();
  return static_cast<std::int32_t>(now.seconds * 1000U + now.micros / 1000U);
}

std::int32_t time_now_us() {
  const WallParts now = wall_parts();
  return static_cast<std::int32_t>(now.seconds * 1000000U + now.micros);
}
