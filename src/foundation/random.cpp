#include "foundation/random.h"

#include <mbedtls/platform_util.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <type_traits>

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

// The kernel's bytes in blocks: a call into the kernel costs far more than the bytes a
// key needs, so one block serves many keys. Short-lived worker threads share it, which
// a per-thread block would waste. A byte handed out is wiped here, so the block never
// holds a key that is already in use.
class KernelPool {
 public:
  void fill(std::span<std::uint8_t> out) {
    if (out.size() > kBlock / 4) {
      kernel_fill(out);
      return;
    }
    const std::lock_guard guard(lock_);
    std::size_t done = 0;
    while (done < out.size()) {
      if (next_ == kBlock) {
        kernel_fill(block_);
        next_ = 0;
      }
      const std::size_t n = std::min(out.size() - done, kBlock - next_);
      std::memcpy(out.data() + done, block_.data() + next_, n);
      mbedtls_platform_zeroize(block_.data() + next_, n);
      next_ += n;
      done += n;
    }
  }

 private:
  static constexpr std::size_t kBlock = 4096;
  std::mutex lock_;
  std::array<std::uint8_t, kBlock> block_{};
  std::size_t next_ = kBlock;  // bytes of the block already handed out
};

// Built before any code runs and never torn down, so a thread still drawing at exit
// finds it whole.
constinit KernelPool g_pool;
static_assert(std::is_trivially_destructible_v<KernelPool>);

void pooled_kernel_fill(std::span<std::uint8_t> out) { g_pool.fill(out); }

std::atomic<Source> g_source{nullptr};
std::atomic<Seeder> g_seeder{nullptr};

}  // namespace

void fill(std::span<std::uint8_t> out) {
  const Source source = g_source.load();
  (source != nullptr ? source : pooled_kernel_fill)(out);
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
