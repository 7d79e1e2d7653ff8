#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace velmora_qvx::sdk {

// Running minimum and maximum of a value.
struct Extrema {
  double min = std::numeric_limits<double>::infinity();
  double max = -std::numeric_limits<double>::infinity();

  void update(double value) {
    if (value < min) min = value;
    if (value > max) max = value;
  }

  bool operator==(const Extrema&) const = default;
};

// "Extrema(min=inf, max=-inf)": the record's fields in order, numbers as Python writes them.
std::string to_string(const Extrema& extrema);

// Manages loop timing and rate for a given loop: the loop marks the start and the end of each
// iteration's work; the manager measures the rate between consecutive starts and the
// execution time from start to end, keeps the last 100 of each, the lowest and highest rate,
// counts loops and missed loops, and sleeps out the rest of the period. Times are seconds on
// the monotonic clock, rates Hz. One thread drives an instance.
class LoopManager {
 public:
  static constexpr std::size_t kHistory = 100;
  // No loop counts as missed until this long after the program started.
  static constexpr double kMissedLoopGraceS = 5.0;

  LoopManager(std::string name, double target_frequency,
              std::shared_ptr<SteadyClock> clock = monotonic_clock());

  std::string name;
  double target_frequency;
  std::deque<double> curr_rate_history;
  std::deque<double> exec_rate_history;
  Extrema rate_extrema;
  std::int64_t num_loops = 0;
  std::int64_t missed_loops = 0;

  // Start the loop timing.
  void start();
  // End the loop timing.
  void end();
  // Call end() and sleep() in one go.
  void end_with_sleep();
  // Waits until one target period has passed since the latest start; returns at once when
  // the work overran it, and waits 0.01 s before the first start. The wait is one sleep to
  // that absolute deadline, so it ends on the deadline itself; `min_time_s` is kept for
  // callers that pass it and no longer sets the wait's granularity.
  void sleep(double min_time_s = 0.0005);

  // Decorator to monitor loop timing: monitor()(func) is a function that, on each call, runs
  // start(), func with the call's arguments, end() and sleep(), and returns nothing. An
  // exception from func leaves at once, skipping end() and sleep().
  auto monitor() {
    return [this](auto func) {
      return [this, func = std::move(func)](auto&&... args) -> void {
        start();
        std::invoke(func, std::forward<decltype(args)>(args)...);
        end();
        sleep();
      };
    };
  }

  // Logs the ten statistics lines at debug level when num_loops is a multiple of
  // `every_n_loops`.
  void debug_print(std::int64_t every_n_loops = 50);

  double exec_time_s() const { return exec_time_s_; }
  std::optional<double> curr_rate_hz() const;
  double avg_rate_hz() const;       // NaN while empty
  double std_rate_hz() const;       // population deviation; NaN while empty
  double avg_exec_rate_hz() const;  // NaN while empty
  double std_exec_rate_hz() const;  // NaN while empty
  double sleep_time_s() const { return sleep_time_s_; }

  // Field by field, the timing state included; the clock is no field and is not compared.
  bool operator==(const LoopManager& other) const;
  friend std::string to_string(const LoopManager& loop);

 private:
  std::shared_ptr<SteadyClock> clock_;
  std::optional<double> ts_loop_start_;
  double ts_loop_end_ = 0.0;
  std::optional<double> last_ts_loop_start_;
  double exec_time_s_ = 0.0;
  double sleep_time_s_ = 0.0;
};

// "LoopManager(name='io', target_frequency=400.0, curr_rate_history=deque([...], maxlen=100),
// ..., _sleep_time_s=0.0)": every field in order, unset times as None.
std::string to_string(const LoopManager& loop);

}  // namespace velmora_qvx::sdk
