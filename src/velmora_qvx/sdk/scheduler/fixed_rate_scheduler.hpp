#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

// Fixed-rate execution on absolute deadlines: every job runs at t0 + k * period on the
// monotonic clock, so wake-up latency never accumulates into drift. Used by every control
// loop of the system.
namespace velmora_qvx::sdk {

// Monotonic time source and absolute-deadline sleep; injectable so that tests of timed
// behaviour do not wait.
class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  // Time since the clock's fixed origin.
  virtual std::chrono::nanoseconds now() const = 0;
  // Returns once now() >= deadline; at once for a deadline already passed.
  virtual void sleep_until(std::chrono::nanoseconds deadline) = 0;
  // When the process's time began on this clock: program load for the real clock.
  virtual std::chrono::nanoseconds start_time() const = 0;

  double now_s() const { return std::chrono::duration<double>(now()).count(); }
};

// CLOCK_MONOTONIC; sleeps with clock_nanosleep(TIMER_ABSTIME).
std::shared_ptr<SteadyClock> monotonic_clock();

// Virtual time for tests: it moves only by advance() or when a thread sleeps, and a sleep
// jumps straight to its deadline. Thread-safe.
class ManualClock : public SteadyClock {
 public:
  explicit ManualClock(std::chrono::nanoseconds start = std::chrono::seconds(0))
      : now_(start), start_(start) {}
  std::chrono::nanoseconds now() const override;
  void sleep_until(std::chrono::nanoseconds deadline) override;
  std::chrono::nanoseconds start_time() const override { return start_; }
  void advance(std::chrono::nanoseconds d);

 private:
  mutable std::mutex mutex_;
  std::chrono::nanoseconds now_;
  std::chrono::nanoseconds start_;
};

// What a job is told about the tick it runs in.
struct Tick {
  std::uint64_t index;                // 0 for the first run of the job
  std::chrono::nanoseconds deadline;  // when this run was due
  std::chrono::nanoseconds started;   // when it began
};

class FixedRateScheduler {
 public:
  struct JobStats {
    std::uint64_t ticks = 0;
    std::uint64_t skipped = 0;  // whole periods dropped after an overrun
    std::chrono::nanoseconds max_lateness{0};
  };

  // Longest single sleep, so that a stop request is seen promptly even for slow jobs.
  static constexpr std::chrono::nanoseconds kMaxSleepSlice = std::chrono::milliseconds(10);

  explicit FixedRateScheduler(std::shared_ptr<SteadyClock> clock = monotonic_clock());

  // Adds a job run every `period` (positive), first at the start of run(); returns its
  // index. Jobs added while run() is under way are refused with std::logic_error.
  std::size_t schedule(std::function<void()> job, std::chrono::nanoseconds period);
  std::size_t schedule(std::function<void(const Tick&)> job, std::chrono::nanoseconds period);

  // Runs the jobs in the calling thread until `stop` is requested; a stop is honoured before
  // the next run of any job, so the loop ends within one period. Jobs due at the same time
  // run in the order they were added. A run that ends late does not make the job run in a
  // burst: when whole periods have gone by, those runs are dropped and counted as skipped,
  // and the job stays on its grid of deadlines. An exception from a job ends run() and
  // reaches the caller.
  void run(std::stop_token stop);

  JobStats stats(std::size_t job) const;
  SteadyClock& clock() const { return *clock_; }

 private:
  struct Job {
    std::function<void(const Tick&)> fn;
    std::chrono::nanoseconds period;
    std::chrono::nanoseconds next{0};
    JobStats stats;
  };

  std::shared_ptr<SteadyClock> clock_;
  std::vector<Job> jobs_;
  bool running_ = false;
};

}  // namespace velmora_qvx::sdk
