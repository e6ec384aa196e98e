#include <cstddef>
#include <cstdint>
#include <memory>

#include "foundation/msg_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 1 << 16) return 0;
  for (const int capacity : {0, 64, 4096}) {
    // Exactly the capacity: a write past it is a sanitizer report.
    const std::unique_ptr<unsigned char[]> out(
        new unsigned char[static_cast<std::size_t>(capacity)]);
    int len = capacity;
    msg_codec_decompress(out.get(), &len, data, static_cast<int>(size));
  }
  return 0;
}
