// AMR-NB RTP payloads, octet-aligned, four frames per packet: a CMR byte (mode << 4),
// four table-of-contents bytes (F = 1 on the first three, frame type = mode, Q = 1),
// then the speech bytes of the four frames without their storage header bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/audio/amr_frame.h"

namespace kv::media {

inline constexpr int kFramesPerPacket = 4;
inline constexpr int kMaxTocSearch = 15;
inline constexpr std::size_t kMaxPayload = kFramesPerPacket * audio::kAmrMaxFrameBytes + 1;

// The full payload length of `mode`: 4 x storage size + 1.
int amr_packet_len(int mode);
// The mode whose storage header byte (m << 3) | 0x04 equals `header`, or -1.
int amr_mode_of_header(std::uint8_t header);

// Collects encoded storage frames into payloads. One sender at a time.
class AmrPacker {
 public:
  // Adds one storage frame. The frame must be a whole frame of a speech mode; a frame of
  // another size than the frames already packed starts a new packet (the partial one is
  // dropped so no packet mixes sizes). Returns the completed payload when this frame
  // was the fourth, else an empty span; the span stays valid until the next call.
  std::span<const std::uint8_t> add(std::span<const std::uint8_t> frame);
  // Drops a partly filled packet (start of a talk burst).
  void reset() { frames_ = 0; }
  int frames_packed() const { return frames_; }

 private:
  std::array<std::uint8_t, kMaxPayload> buffer_{};
  int frames_ = 0;
  int mode_ = -1;
};

// Unpacks a received payload of `recv_mode`: the number of frames is the position (1 to
// 15) of the first last-frame table-of-contents byte of that mode. Appends that many
// storage frames to `frames` and returns the count, or 0 (nothing appended) when no such
// byte exists or the payload does not hold every frame it claims.
int amr_unpack(std::span<const std::uint8_t> payload, int recv_mode,
               std::vector<std::uint8_t>& frames);

// The receive mode a payload's CMR byte asks for: m for m << 4 (m 0 to 7), 1 for 0xF0,
// -1 (no change) for anything else.
int amr_cmr_mode(std::uint8_t cmr);

}  // namespace kv::media
