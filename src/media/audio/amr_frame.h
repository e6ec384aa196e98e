// AMR-NB storage frames (RFC 4867 section 5): a header byte (mode << 3) | 0x04, then the
// speech bits of the mode. The codec adapter and the RTP payloads share these sizes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kv::audio {

inline constexpr int kAmrMaxMode = 7;
inline constexpr int kAmrMaxFrameBytes = 32;

// Storage frame size by mode 0 to 7, header byte included.
inline constexpr std::array<int, kAmrMaxMode + 1> kAmrFrameSizes = {13, 14, 16, 18, 20, 21, 27, 32};

// Storage frame size (header byte included) of modes 0 to 7; 0 for any other mode.
constexpr int amr_frame_size(int mode) {
  return mode >= 0 && mode <= kAmrMaxMode ? kAmrFrameSizes[static_cast<std::size_t>(mode)] : 0;
}
// The mode a storage header byte announces (bits 3 to 6).
constexpr int amr_header_mode(std::uint8_t header) { return (header >> 3) & 0x0F; }
constexpr std::uint8_t amr_header_byte(int mode) {
  return static_cast<std::uint8_t>((mode << 3) | 0x04);
}

}  // namespace kv::audio
