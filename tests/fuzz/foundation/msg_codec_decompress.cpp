#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/msg_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  for (const int capacity : {0, 64, 4096}) {
    std::vector<unsigned char> out(static_cast<std::size_t>(capacity) + 1);
    int len = capacity;
    msg_codec_decompress(out.data(), &len, data, static_cast<int>(size));
  }
  return 0;
}
