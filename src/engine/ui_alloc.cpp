#include "engine/ui_alloc.h"

#include <cstring>
#include <limits>

#include "foundation/mem.h"

namespace kv::ui {

void* alloc_zeroed(std::size_t count, std::size_t size, const char* file, int line) {
  void* block = nullptr;
  if (size == 0 || count <= std::numeric_limits<std::size_t>::max() / size) {
    const std::size_t bytes = count * size;
    block = mem_malloc(bytes == 0 ? 1 : bytes, file, line);
    if (block != nullptr) std::memset(block, 0, bytes);
  }
  return block;
}

char* text_dup(const char* text, const char* file, int line) {
  char* copy = nullptr;
  if (text != nullptr) {
    const std::size_t bytes = std::strlen(text) + 1;
    copy = static_cast<char*>(mem_malloc(bytes, file, line));
    if (copy != nullptr) std::memcpy(copy, text, bytes);
  }
  return copy;
}

void release_block(void* block) { KV_FREE(block); }

}  // namespace kv::ui
