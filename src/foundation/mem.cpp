#include "foundation/mem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<std::int64_t> g_live{0};

// The fault hook. Off, an allocation pays one relaxed load for it.
std::atomic<bool> g_numbering{false};
std::atomic<std::uint64_t> g_asked{0};
std::atomic<std::uint64_t> g_fail_at{0};
std::atomic<bool> g_fail_onwards{false};

bool injected_failure() {
  if (!g_numbering.load(std::memory_order_acquire)) return false;
  const std::uint64_t n = g_asked.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::uint64_t target = g_fail_at.load(std::memory_order_relaxed);
  if (target == 0) return false;
  return n == target || (n > target && g_fail_onwards.load(std::memory_order_relaxed));
}

void* counted(void* block) {
  if (block != nullptr) g_live.fetch_add(1, std::memory_order_relaxed);
  return block;
}

}  // namespace

void* mem_malloc(std::size_t size, const char*, int) {
  return counted(injected_failure() ? nullptr : std::malloc(size));
}

void* mem_calloc(std::size_t count, std::size_t size, const char*, int) {
  return counted(injected_failure() ? nullptr : std::calloc(count, size));
}

void* mem_realloc(void* block, std::size_t size, const char* file, int line) {
  if (block == nullptr) return mem_malloc(size, file, line);
  // glibc frees the block on a size of 0, which would leave it counted.
  return injected_failure() ? nullptr : std::realloc(block, size == 0 ? 1 : size);
}

char* mem_strdup(const char* text, const char* file, int line) {
  if (text == nullptr) return nullptr;
  const std::size_t bytes = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(mem_malloc(bytes, file, line));
  if (copy != nullptr) std::memcpy(copy, text, bytes);
  return copy;
}

void mem_free(void* block, const char*, int) {
  if (block == nullptr) return;
  g_live.fetch_sub(1, std::memory_order_relaxed);
  std::free(block);
}

void mem_finish() {}

namespace kv::mem {

std::int64_t live_blocks() { return g_live.load(std::memory_order_relaxed); }

void fail_allocation(std::uint64_t nth, Failure mode) {
  g_asked.store(0, std::memory_order_relaxed);
  g_fail_at.store(nth, std::memory_order_relaxed);
  g_fail_onwards.store(mode == Failure::from_then_on, std::memory_order_relaxed);
  g_numbering.store(true, std::memory_order_release);
}

std::uint64_t stop_failing() {
  g_numbering.store(false, std::memory_order_release);
  g_fail_at.store(0, std::memory_order_relaxed);
  return g_asked.load(std::memory_order_relaxed);
}

}  // namespace kv::mem
