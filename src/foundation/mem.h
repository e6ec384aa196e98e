// Allocation wrappers that take the caller's source position. Blocks come from the
// run-time heap, so mem_free and free are interchangeable on them.
#pragma once

#include <cstddef>

void* mem_malloc(std::size_t size, const char* file, int line);
void mem_free(void* block, const char* file, int line);
// End-of-run hook of the allocator; nothing is tracked, so nothing is reported.
void mem_finish();

#define KV_MALLOC(size) mem_malloc((size), __FILE__, __LINE__)
#define KV_FREE(block) mem_free((block), __FILE__, __LINE__)
