#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "media/media_amr_payload.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the receive mode; the rest is the payload.
  const int mode = data[0] & 0x07;
  std::vector<std::uint8_t> frames;
  const int count =
      kv::media::amr_unpack(std::span<const std::uint8_t>(data + 1, size - 1), mode, frames);
  if (frames.size() != static_cast<std::size_t>(count * kv::audio::amr_frame_size(mode)))
    __builtin_trap();
  const int cmr = kv::media::amr_cmr_mode(data[0]);
  if (cmr < -1 || cmr > 7) __builtin_trap();
  return 0;
}
