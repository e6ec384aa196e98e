// The receive half of the UDP transport as a pure step, for the stack and its
// fuzz target.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::sipstack {

enum class Datagram { message, keep_alive, undecodable };

// Restores one received datagram into `text` (capacity `text_cap`, NUL
// written): an "mc=" frame is decompressed, a plain one of 8 bytes or more is
// copied. `text_len` gets the text's length without trailing NULs.
Datagram restore_datagram(const std::uint8_t* datagram, std::size_t len, char* text,
                          std::size_t text_cap, std::size_t& text_len);

}  // namespace kv::sipstack
