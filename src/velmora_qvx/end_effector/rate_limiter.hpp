#pragma once

// Paces a loop at a fixed frequency: sleep() waits until the next tick on the monotonic clock.
// A loop that falls behind by more than a period starts counting again from now instead of
// running a burst of late ticks.

#include <chrono>
#include <memory>

#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace velmora_qvx::end_effector {

class RateLimiter {
 public:
  // `frequency` in Hz, positive (std::invalid_argument otherwise).
  explicit RateLimiter(double frequency,
                       std::shared_ptr<sdk::SteadyClock> clock = sdk::monotonic_clock());

  double frequency() const { return frequency_; }
  // Seconds between two ticks: 1 / frequency.
  double period() const { return period_; }
  // Blocks until the next tick.
  void sleep();

 private:
  double frequency_;
  double period_;
  std::shared_ptr<sdk::SteadyClock> clock_;
  std::chrono::nanoseconds next_tick_{};
  bool started_ = false;
};

}  // namespace velmora_qvx::end_effector
