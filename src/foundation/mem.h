// Allocation wrappers that take the caller's source position. Blocks come from the
// run-time heap, so mem_free and free are interchangeable on them; the live-block
// count below is exact only for blocks that go back the way they came.
#pragma once

#include <cstddef>
#include <cstdint>

void* mem_malloc(std::size_t size, const char* file, int line);
void* mem_calloc(std::size_t count, std::size_t size, const char* file, int line);
// As realloc: on failure the old block stays valid and is still the caller's.
void* mem_realloc(void* block, std::size_t size, const char* file, int line);
// A heap copy of `text`; NULL for a NULL text (no allocation is made then).
char* mem_strdup(const char* text, const char* file, int line);
void mem_free(void* block, const char* file, int line);
// End-of-run hook of the allocator; nothing is reported.
void mem_finish();

#define KV_MALLOC(size) mem_malloc((size), __FILE__, __LINE__)
#define KV_CALLOC(count, size) mem_calloc((count), (size), __FILE__, __LINE__)
#define KV_REALLOC(block, size) mem_realloc((block), (size), __FILE__, __LINE__)
#define KV_STRDUP(text) mem_strdup((text), __FILE__, __LINE__)
#define KV_FREE(block) mem_free((block), __FILE__, __LINE__)

namespace kv::mem {

// Blocks handed out by the wrappers above and not yet given back through mem_free.
std::int64_t live_blocks();

enum class Failure {
  once,          // only the chosen allocation fails
  from_then_on,  // the chosen one and every later one fail
};

// Numbers the allocations of every thread from 1, starting now, and makes the `nth`
// fail as `mode` says; 0 counts without failing. A growth by mem_realloc counts as an
// allocation too.
void fail_allocation(std::uint64_t nth, Failure mode = Failure::once);
// Ends the numbering (and any failure) and returns how many allocations were asked for
// since fail_allocation.
std::uint64_t stop_failing();

}  // namespace kv::mem
