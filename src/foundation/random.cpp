#include "foundation/random.h"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace kv::random {
namespace {

void kernel_fill(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got < 0 && errno != EINTR) {
      break;
    }
  }
  // getrandom cannot fail on a supported kernel; zeros beat uninitialised bytes if it does.
  if (done < out.size()) std::memset(out.data() + done, 0, out.size() - done);
}

std::atomic<Source> g_source{nullptr};
std::atomic<Seeder> g_seeder{nullptr};

}  // namespace

void fill(std::span<std::uint8_t> out) {
  const Source source = g_source.load();
  (source != nullptr ? source : kernel_fill)(out);
}

std::uint32_t next_u32() {
  std::uint8_t bytes[4];
  fill(bytes);
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void seed(std::uint32_t value) {
  const Seeder seeder = g_seeder.load();
  if (seeder != nullptr) seeder(value);
}

void set_source(Source source, Seeder seeder) {
  g_seeder.store(source != nullptr ? seeder : nullptr);
  g_source.store(source);
}

}  // namespace kv::random
