// What a control-loop benchmark records of each tick it runs on the fixed-rate scheduler: how
// late it started, how long its work took, the loop thread's CPU time for it, and the heap
// allocations it made on that thread once the warm-up ticks have passed (every device has
// answered a few times and every buffer has found its size by then).
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "allocation_counter.hpp"
#include "loop_statistics.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace velmora_bench {

class TickSamples {
 public:
  TickSamples(std::size_t ticks, std::size_t warmup) : ticks_(ticks), warmup_(warmup) {
    lateness_us.reserve(ticks);
    work_us.reserve(ticks);
    cpu_us.reserve(ticks);
  }

  // Runs `body` as the scheduler's `tick` and records it; true once `ticks` are recorded.
  template <class Body>
  bool measure(const velmora_qvx::sdk::Tick& tick, const velmora_qvx::sdk::FixedRateScheduler& s,
               Body&& body) {
    const AllocationScope counted;
    const double cpu_before = thread_cpu_us();
    body();
    cpu_us.push_back(thread_cpu_us() - cpu_before);
    const std::size_t allocated = counted.count();
    const auto done = s.clock().now();
    if (seen_++ >= warmup_) {
      allocations += allocated;
      allocating_ticks += allocated != 0;
    }
    lateness_us.push_back(
        std::chrono::duration<double, std::micro>(tick.started - tick.deadline).count());
    work_us.push_back(std::chrono::duration<double, std::micro>(done - tick.started).count());
    return lateness_us.size() >= ticks_;
  }

  // Ticks past the warm-up, whose allocations count.
  std::size_t counted_ticks() const { return seen_ > warmup_ ? seen_ - warmup_ : 0; }
  double allocations_per_tick() const {
    const std::size_t n = counted_ticks();
    return n ? static_cast<double>(allocations) / static_cast<double>(n) : 0.0;
  }

  std::vector<double> lateness_us, work_us, cpu_us;
  std::size_t allocations = 0, allocating_ticks = 0;

 private:
  std::size_t ticks_, warmup_, seen_ = 0;
};

}  // namespace velmora_bench
