// A QuickLZ 1.5.0 level-1 block reader of the test peers' own, written from the
// block format, so what a peer reads never goes through the engine's codec.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kv::test {

// The bytes of one whole non-streaming level-1 block (compressed or stored);
// nullopt when the block is malformed, its sizes disagree with what is there,
// or it restores to more than `max_size` bytes.
std::optional<std::vector<std::uint8_t>> sip_quicklz_restore(std::span<const std::uint8_t> block,
                                                             std::size_t max_size);

}  // namespace kv::test
