/*
 * Paces a loop by absolute deadlines: sleep() waits for the stored tick, then moves it on by one
 * period, so the loop body's own time does not add up.
 */
#include "velmora_qvx/end_effector/rate_limiter.hpp"

#include <stdexcept>

namespace velmora_qvx::end_effector {

RateLimiter::RateLimiter(double frequency, std::shared_ptr<sdk::SteadyClock> clock)
    : frequency_(frequency), period_(0.0), clock_(std::move(clock)) {
  // The negated test also rejects NaN.
  if (!(frequency > 0.0)) {
    throw std::invalid_argument("The rate limiter's frequency must be positive.");
  }
  period_ = 1.0 / frequency;
}

void RateLimiter::sleep() {
  const auto period =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(period_));
  const auto now = clock_->now();
  // At 50 Hz, waking 15 ms late keeps the tick grid, 25 ms late restarts it.
  if (!started_ || now > next_tick_ + period) {
    next_tick_ = now + period;
    started_ = true;
  }
  clock_->sleep_until(next_tick_);
  next_tick_ += period;
}

}  // namespace velmora_qvx::end_effector
