// Heap allocations, for benchmarks that show a path allocates nothing. Linking
// allocation_counter.cpp replaces the global allocation functions with counting ones (malloc
// and free underneath); link it only into benchmark programs.
#pragma once

#include <cstddef>

namespace velmora_bench {

// Allocations of the whole process, and of the calling thread, since the program started.
std::size_t allocations();
std::size_t thread_allocations();

// Allocations made by the calling thread since the scope began: what a tick run on this thread
// allocated, whatever other threads (a simulator, a logger) do meanwhile.
class AllocationScope {
 public:
  AllocationScope() : before_(thread_allocations()) {}
  std::size_t count() const { return thread_allocations() - before_; }

 private:
  std::size_t before_;
};

}  // namespace velmora_bench
