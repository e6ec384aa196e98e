// The one seam for randomness. The default source is a generator per thread: AES-128
// in counter mode, keyed from the kernel, rekeyed from its own output at every refill
// and from the kernel again after a bounded output. Tests install a deterministic one.
#pragma once

#include <cstdint>
#include <span>

namespace kv::random {

using Source = void (*)(std::span<std::uint8_t> out);
using Seeder = void (*)(std::uint32_t seed);

void fill(std::span<std::uint8_t> out);
std::uint32_t next_u32();

// The default generator seeds itself from the kernel, so seed() only reaches a test source.
void seed(std::uint32_t value);

// nullptr restores the default generator.
void set_source(Source source, Seeder seeder = nullptr);

// For tests of the default generator itself. A thread's generator reads these when it
// next takes a seed: its first draw, and every reseed.
// What seeds the generator: 16 key bytes, then the 16-byte counter (big-endian).
// nullptr restores the kernel.
void set_entropy_source(Source source);
// The portable cipher path in place of the processor's AES instructions.
void set_portable_cipher(bool portable);

}  // namespace kv::random
