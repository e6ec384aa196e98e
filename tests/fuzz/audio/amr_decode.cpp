#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/audio/audio_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static void* decoder = audio_codec_decoder_init();
  // A capacity short of what the run needs must fail cleanly, never write past it.
  const int capacity = size > 0 ? (data[0] % 8) * 320 : 0;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(capacity));
  int n = -1;
  Decode_Ex(decoder, size > 1 ? data + 1 : nullptr, size > 1 ? static_cast<int>(size - 1) : 0,
            out.data(), capacity, &n, 0);
  if (n < 0 || n > capacity) __builtin_trap();
  return 0;
}
