// The plain room replies as they arrive: the reply code, the count, and a block that
// never reaches past the received bytes; the block is then read as the handler reads it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dm/dm_chatroom.h"
#include "foundation/mem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact copy, so a read past the reply lands outside the allocation.
  std::vector<std::uint8_t> reply(data, data + size);
  int status = -1;
  char* block = nullptr;
  const int n = dm_Util_MdsResponseParse(reply.empty() ? nullptr : reply.data(),
                                         static_cast<int>(reply.size()), &status, &block);
  if ((n == 0) != (block == nullptr)) std::abort();
  if (block != nullptr) {
    const std::size_t entry = status == 6005 ? 12 : status == 6003 ? 32 : 20;
    const std::size_t head = status == 6005 ? 2 : 12;
    const std::size_t length = head + static_cast<std::size_t>(n) * entry;
    if (length > size - 6 || std::memcmp(block, reply.data() + 6, length) != 0) std::abort();
    KV_FREE(block);
  }
  return 0;
}
