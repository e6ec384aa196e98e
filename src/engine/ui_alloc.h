// Allocation of the records the engine raises: zero-filled blocks and text copies
// from the tracked allocator, the heap that the release family frees into.
#pragma once

#include <cstddef>

namespace kv::ui {

// A zero-filled block of `count` elements of `size` bytes; NULL when the product overflows.
void* alloc_zeroed(std::size_t count, std::size_t size, const char* file, int line);
// A heap copy of `text`, or NULL when `text` is NULL.
char* text_dup(const char* text, const char* file, int line);
// The block back to the heap the two above use.
void release_block(void* block);

template <class Record>
Record* alloc_records(std::size_t count, const char* file, int line) {
  return static_cast<Record*>(alloc_zeroed(count, sizeof(Record), file, line));
}

}  // namespace kv::ui

#define KV_UI_NEW(Record, count) kv::ui::alloc_records<Record>((count), __FILE__, __LINE__)
#define KV_UI_STRDUP(text) kv::ui::text_dup((text), __FILE__, __LINE__)
