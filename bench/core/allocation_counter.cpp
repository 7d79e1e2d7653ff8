#include "allocation_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_allocations{0};
thread_local std::size_t t_allocations = 0;
}  // namespace

namespace velmora_bench {
std::size_t allocations() { return g_allocations.load(std::memory_order_relaxed); }
std::size_t thread_allocations() { return t_allocations; }
}  // namespace velmora_bench

// The sized, array and nothrow forms of the library call these two.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
