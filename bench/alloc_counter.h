// Counts heap allocations of the whole program by interposing malloc, calloc
// and realloc (operator new and OpenSSL's allocator end up there too).
// Include from exactly one source file of a benchmark program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_calloc(size_t count, size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);

namespace alloccount {
inline std::atomic<uint64_t> g_allocations{0};
inline std::atomic<bool> g_counting{false};

inline void Count() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
}

// Counts between Start and Stop; Stop answers the allocations seen.
inline void Start() {
  g_allocations.store(0);
  g_counting.store(true);
}
inline uint64_t Stop() {
  g_counting.store(false);
  return g_allocations.load();
}
}  // namespace alloccount

extern "C" void* malloc(size_t size) {
  alloccount::Count();
  return __libc_malloc(size);
}
extern "C" void* calloc(size_t count, size_t size) {
  alloccount::Count();
  return __libc_calloc(count, size);
}
extern "C" void* realloc(void* block, size_t size) {
  alloccount::Count();
  return __libc_realloc(block, size);
}
