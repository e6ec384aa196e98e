#include "foundation/mem.h"

#include <cstdlib>

void* mem_malloc(std::size_t size, const char*, int) { return std::malloc(size); }

void mem_free(void* block, const char*, int) { std::free(block); }

void mem_finish() {}
