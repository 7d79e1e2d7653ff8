// The benchmarks' allocation counter: each form of new counts once, on the thread that
// allocates, and its memory goes back through the matching delete (the sanitized build stops a
// test whose new and delete do not pair).
#include <gtest/gtest.h>

#include <new>

#include "allocation_counter.hpp"

namespace {

TEST(AllocationCounter, EveryFormOfNewCountsOnceAndPairsWithItsDelete) {
  // The volatile pointers keep the compiler from eliding a new and its delete.
  const struct {
    const char* form;
    void (*allocate_and_free)();
  } cases[] = {
      {"new",
       [] {
         int* volatile p = new int(1);
         delete p;
       }},
      {"new[]",
       [] {
         int* volatile p = new int[3];
         delete[] p;
       }},
      {"nothrow new",
       [] {
         int* volatile p = new (std::nothrow) int(1);
         delete p;
       }},
      {"nothrow new[]",
       [] {
         int* volatile p = new (std::nothrow) int[3];
         delete[] p;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    const velmora_bench::AllocationScope scope;
    const std::size_t before = velmora_bench::allocations();
    c.allocate_and_free();
    const std::size_t on_this_thread = scope.count();
    const std::size_t in_the_process = velmora_bench::allocations() - before;
    EXPECT_EQ(on_this_thread, 1u);
    EXPECT_EQ(in_the_process, 1u);
  }
}

}  // namespace
