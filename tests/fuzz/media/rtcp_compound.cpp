#include <cstddef>
#include <cstdint>
#include <span>

#include "media/rtcp_compound.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  if (const auto at = kv::media::rtcp_find_app(datagram)) {
    // The APP header the hook reads must lie inside the datagram.
    if (*at + 4 > size || datagram[*at + 1] != 204) __builtin_trap();
  }
  return 0;
}
