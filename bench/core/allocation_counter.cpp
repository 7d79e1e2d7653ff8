#include "allocation_counter.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::size_t> g_allocations{0};
thread_local std::size_t t_allocations = 0;

void* counted_malloc(std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  ++t_allocations;
  return std::malloc(size == 0 ? 1 : size);
}

void* counted_new(std::size_t size) {
  if (void* p = counted_malloc(size)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace velmora_bench {
std::size_t allocations() { return g_allocations.load(std::memory_order_relaxed); }
std::size_t thread_allocations() { return t_allocations; }
}  // namespace velmora_bench

// Every form the C++ library builds on the plain operator new (arrays, nothrow) is replaced
// here, each with its deletes, not only the plain pair. Under the address sanitizer the runtime
// brings its own definition of each form: one left in place allocated as the sanitizer's new
// while our delete freed it as malloc'ed memory (a nothrow new in libzmq's threads stopped the
// sanitized server benchmark), and its array new went uncounted. The aligned forms use neither
// in either build and stay the library's (or the sanitizer's) pair.
void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return counted_malloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return counted_malloc(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
