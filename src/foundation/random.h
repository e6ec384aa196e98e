// The one seam for randomness. The default source is the kernel's generator, drawn
// in blocks and handed out a few bytes at a time; tests install a deterministic one.
#pragma once

#include <cstdint>
#include <span>

namespace kv::random {

using Source = void (*)(std::span<std::uint8_t> out);
using Seeder = void (*)(std::uint32_t seed);

void fill(std::span<std::uint8_t> out);
std::uint32_t next_u32();

// The kernel source needs no seed, so seed() only reaches a test source.
void seed(std::uint32_t value);

// nullptr restores the kernel source.
void set_source(Source source, Seeder seeder = nullptr);

}  // namespace kv::random
