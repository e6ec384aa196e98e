#include <cstddef>
#include <cstdint>
#include <vector>

#include "foundation/msg_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  for (const std::size_t capacity : {std::size_t{16}, size}) {
    std::vector<unsigned char> out(capacity + 1);
    int len = static_cast<int>(capacity);
    msg_codec_decrypt(out.data(), &len, data, static_cast<int>(size));
  }
  return 0;
}
