#include "foundation/random.h"

#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#define KV_AES_INSTRUCTIONS 1
#define KV_AESNI __attribute__((target("aes,sse2")))
#else
#define KV_AES_INSTRUCTIONS 0
#endif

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
std::atomic<Source> g_entropy{nullptr};
std::atomic<bool> g_portable{false};

void entropy_fill(std::span<std::uint8_t> out) {
  const Source source = g_entropy.load();
  (source != nullptr ? source : kernel_fill)(out);
}

// A 128-bit big-endian counter block, kept as two native halves.
struct Counter {
  std::uint64_t high = 0;
  std::uint64_t low = 0;

  void step() {
    if (++low == 0) ++high;
  }
  void write(std::uint8_t out[16]) const {
    for (int i = 0; i < 8; ++i) {
      out[i] = static_cast<std::uint8_t>(high >> (56 - 8 * i));
      out[8 + i] = static_cast<std::uint8_t>(low >> (56 - 8 * i));
    }
  }
  void read(const std::uint8_t in[16]) {
    high = 0;
    low = 0;
    for (int i = 0; i < 8; ++i) {
      high = high << 8 | in[i];
      low = low << 8 | in[8 + i];
    }
  }
};

#if KV_AES_INSTRUCTIONS
constexpr int kRoundKeys = 11;

template <int RoundConstant>
KV_AESNI __m128i next_round_key(__m128i key) {
  const __m128i assist = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, RoundConstant), 0xFF);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, assist);
}

KV_AESNI void expand_key(const std::uint8_t key[16], std::uint8_t round_keys[16 * kRoundKeys]) {
  __m128i k[kRoundKeys];
  k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  k[1] = next_round_key<0x01>(k[0]);
  k[2] = next_round_key<0x02>(k[1]);
  k[3] = next_round_key<0x04>(k[2]);
  k[4] = next_round_key<0x08>(k[3]);
  k[5] = next_round_key<0x10>(k[4]);
  k[6] = next_round_key<0x20>(k[5]);
  k[7] = next_round_key<0x40>(k[6]);
  k[8] = next_round_key<0x80>(k[7]);
  k[9] = next_round_key<0x1B>(k[8]);
  k[10] = next_round_key<0x36>(k[9]);
  for (int i = 0; i < kRoundKeys; ++i)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(round_keys + 16 * i), k[i]);
}

KV_AESNI __m128i counter_block(Counter& counter) {
  const __m128i block = _mm_set_epi64x(static_cast<long long>(__builtin_bswap64(counter.low)),
                                       static_cast<long long>(__builtin_bswap64(counter.high)));
  counter.step();
  return block;
}

// Eight blocks at a time keep the AES unit busy; one block costs about as much as eight.
KV_AESNI void keystream_instructions(const std::uint8_t round_keys[16 * kRoundKeys],
                                     Counter& counter, std::uint8_t* out, std::size_t blocks) {
  __m128i k[kRoundKeys];
  for (int i = 0; i < kRoundKeys; ++i)
    k[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(round_keys + 16 * i));
  constexpr std::size_t kLanes = 8;
  for (; blocks >= kLanes; blocks -= kLanes, out += 16 * kLanes) {
    __m128i x[kLanes];
#pragma GCC unroll 8
    for (auto& lane : x) lane = _mm_xor_si128(counter_block(counter), k[0]);
#pragma GCC unroll 9
    for (int r = 1; r < kRoundKeys - 1; ++r) {
#pragma GCC unroll 8
      for (auto& lane : x) lane = _mm_aesenc_si128(lane, k[r]);
    }
#pragma GCC unroll 8
    for (std::size_t i = 0; i < kLanes; ++i)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16 * i),
                       _mm_aesenclast_si128(x[i], k[kRoundKeys - 1]));
  }
  for (; blocks > 0; --blocks, out += 16) {
    __m128i x = _mm_xor_si128(counter_block(counter), k[0]);
    for (int r = 1; r < kRoundKeys - 1; ++r) x = _mm_aesenc_si128(x, k[r]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_aesenclast_si128(x, k[kRoundKeys - 1]));
  }
}

bool processor_has_aes() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("aes") != 0;
}
#endif

// The default source of one thread. The kernel's generator costs a few nanoseconds a
// byte, more than enciphering a small message leaves for its key, so the kernel only
// provides the key and counter. Every refill takes the next key from the keystream and drops the
// old one, so the state of a thread never tells what it gave out before; bytes handed out are wiped
// from the block. Trivially destructible: a draw from another thread-exit hook still finds it,
// retired, and is served by the kernel.
class Generator {
 public:
  void fill(std::span<std::uint8_t> out) {
    if (out.size() <= kBlock - next_) {
      hand_out(out.data(), out.size());
      return;
    }
    if (state_ == State::kRetired) {
      entropy_fill(out);
      return;
    }
    std::size_t done = 0;
    while (done < out.size()) {
      if (next_ == kBlock) refill();
      const std::size_t n = std::min(out.size() - done, kBlock - next_);
      hand_out(out.data() + done, n);
      done += n;
    }
  }

  // At thread exit; and in a forked child, which must not repeat its parent's bytes.
  void wipe(bool retire) {
    mbedtls_platform_zeroize(round_keys_, sizeof round_keys_);
    mbedtls_aes_free(&portable_);
    mbedtls_platform_zeroize(block_.data(), block_.size());
    counter_ = {};
    next_ = kBlock;
    refills_left_ = 0;
    state_ = retire ? State::kRetired : State::kUnseeded;
  }

 private:
  static constexpr std::size_t kBlock = 512;
  // Kernel bytes again after 64 KiB of output.
  static constexpr unsigned kRefillsPerSeed = 65536 / kBlock;

  void hand_out(std::uint8_t* out, std::size_t n) {
    std::memcpy(out, block_.data() + next_, n);
    mbedtls_platform_zeroize(block_.data() + next_, n);
    next_ += n;
  }
  void reseed();
  void set_key(const std::uint8_t key[16]) {
#if KV_AES_INSTRUCTIONS
    if (instructions_) {
      expand_key(key, round_keys_);
      return;
    }
#endif
    mbedtls_aes_setkey_enc(&portable_, key, 128);
  }
  void keystream(std::uint8_t* out, std::size_t blocks) {
#if KV_AES_INSTRUCTIONS
    if (instructions_) {
      keystream_instructions(round_keys_, counter_, out, blocks);
      return;
    }
#endif
    for (; blocks > 0; --blocks, out += 16) {
      std::uint8_t in[16];
      counter_.write(in);
      counter_.step();
      mbedtls_aes_crypt_ecb(&portable_, MBEDTLS_AES_ENCRYPT, in, out);
    }
  }
  void refill() {
    if (state_ != State::kSeeded || refills_left_ == 0) reseed();
    --refills_left_;
    keystream(block_.data(), kBlock / 16);
    std::uint8_t next_key[16];
    keystream(next_key, 1);
    set_key(next_key);
    mbedtls_platform_zeroize(next_key, sizeof next_key);
    next_ = 0;
  }

  enum class State : unsigned char { kUnseeded, kSeeded, kRetired };

  alignas(16) std::uint8_t round_keys_[16 * 11] = {};
  mbedtls_aes_context portable_ = {};
  Counter counter_;
  std::array<std::uint8_t, kBlock> block_ = {};
  std::size_t next_ = kBlock;  // bytes of the block already handed out
  unsigned refills_left_ = 0;
  State state_ = State::kUnseeded;
  bool instructions_ = false;
};
static_assert(std::is_trivially_destructible_v<Generator>);

constinit thread_local Generator t_generator;

// Wipes the thread's generator at thread exit; made on the first seed of each thread.
struct ExitWipe {
  bool armed = false;
  ~ExitWipe() {
    if (armed) t_generator.wipe(true);
  }
};
thread_local ExitWipe t_exit_wipe;

void Generator::reseed() {
  std::uint8_t seed[32];
  entropy_fill(seed);
  if (state_ == State::kSeeded) {
    // Mixed with the state's own keystream, so a poor seed never makes things worse.
    std::uint8_t mix[sizeof seed];
    keystream(mix, sizeof mix / 16);
    for (std::size_t i = 0; i < sizeof seed; ++i) seed[i] ^= mix[i];
    mbedtls_platform_zeroize(mix, sizeof mix);
  } else {
    static const bool fork_hook =
        pthread_atfork(nullptr, nullptr, [] { t_generator.wipe(false); }) == 0;
    (void)fork_hook;
    t_exit_wipe.armed = true;
#if KV_AES_INSTRUCTIONS
    static const bool has_aes = processor_has_aes();
    instructions_ = has_aes && !g_portable.load();
#endif
    if (!instructions_) mbedtls_aes_init(&portable_);
  }
  set_key(seed);
  counter_.read(seed + 16);
  mbedtls_platform_zeroize(seed, sizeof seed);
  refills_left_ = kRefillsPerSeed;
  state_ = State::kSeeded;
}

void generator_fill(std::span<std::uint8_t> out) { t_generator.fill(out); }

}  // namespace

void fill(std::span<std::uint8_t> out) {
  const Source source = g_source.load();
  (source != nullptr ? source : generator_fill)(out);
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

void set_entropy_source(Source source) { g_entropy.store(source); }

void set_portable_cipher(bool portable) { g_portable.store(portable); }

}  // namespace kv::random
