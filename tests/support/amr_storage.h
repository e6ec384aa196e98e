// AMR-NB storage frames as the tests know them, written from RFC 4867 section 5 and the
// media layer's own description, never taken from the engine's table.
#pragma once

#include <cstdint>

namespace kv::test {

// Storage frame size by mode 0 to 7, header byte included (4.75 to 12.2 kbit/s).
inline constexpr int kAmrStorageBytes[8] = {13, 14, 16, 18, 20, 21, 27, 32};

inline constexpr std::uint8_t amr_storage_header(int mode) {
  return static_cast<std::uint8_t>((mode << 3) | 0x04);
}

}  // namespace kv::test
