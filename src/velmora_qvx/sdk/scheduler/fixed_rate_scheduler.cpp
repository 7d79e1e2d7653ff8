#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

#include <sys/prctl.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

namespace velmora_qvx::sdk {
namespace {

using std::chrono::nanoseconds;

nanoseconds read_monotonic() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::chrono::seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

// Taken when the program is loaded, before any loop exists.
const nanoseconds kProgramStart = read_monotonic();

class MonotonicClock final : public SteadyClock {
 public:
  nanoseconds now() const override { return read_monotonic(); }

  void sleep_until(nanoseconds deadline) override {
    if (deadline <= nanoseconds(0)) return;
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(deadline.count() / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(deadline.count() % 1'000'000'000);
    // An absolute deadline makes a sleep interrupted by a signal simply resume.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
  }

  nanoseconds start_time() const override { return kProgramStart; }
};

}  // namespace

std::shared_ptr<SteadyClock> monotonic_clock() {
  static const auto clock = std::make_shared<MonotonicClock>();
  return clock;
}

nanoseconds ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::sleep_until(nanoseconds deadline) {
  std::lock_guard lock(mutex_);
  if (deadline > now_) now_ = deadline;
}

void ManualClock::advance(nanoseconds d) {
  std::lock_guard lock(mutex_);
  now_ += d;
}

FixedRateScheduler::FixedRateScheduler(std::shared_ptr<SteadyClock> clock)
    : clock_(std::move(clock)) {
  if (!clock_) throw std::invalid_argument("FixedRateScheduler needs a clock");
}

std::size_t FixedRateScheduler::schedule(std::function<void()> job, nanoseconds period) {
  if (!job) throw std::invalid_argument("FixedRateScheduler: empty job");
  return schedule([job = std::move(job)](const Tick&) { job(); }, period);
}

std::size_t FixedRateScheduler::schedule(std::function<void(const Tick&)> job, nanoseconds period) {
  if (running_) throw std::logic_error("FixedRateScheduler: cannot add a job while running");
  if (!job) throw std::invalid_argument("FixedRateScheduler: empty job");
  if (period <= nanoseconds(0)) {
    throw std::invalid_argument("FixedRateScheduler: the period must be positive");
  }
  jobs_.push_back(Job{std::move(job), period, nanoseconds(0), {}});
  return jobs_.size() - 1;
}

FixedRateScheduler::JobStats FixedRateScheduler::stats(std::size_t job) const {
  return jobs_.at(job).stats;
}

void FixedRateScheduler::run(std::stop_token stop) {
  if (jobs_.empty()) return;
  running_ = true;
  // Linux lets a timed sleep end up to the thread's timer slack (50 us by default) after
  // its deadline; a fixed-rate loop wants its deadlines kept, so the slack is cut to 1 ns
  // while the loop runs and restored afterwards.
  const int slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  if (slack > 1) prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);
  struct Reset {
    bool& flag;
    int slack;
    ~Reset() {
      flag = false;
      if (slack > 1) prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack), 0, 0, 0);
    }
  } reset{running_, slack};

  const nanoseconds t0 = clock_->now();
  for (Job& j : jobs_) j.next = t0;

  while (!stop.stop_requested()) {
    Job* due = &jobs_.front();
    for (Job& j : jobs_) {
      if (j.next < due->next) due = &j;
    }

    nanoseconds now = clock_->now();
    while (now < due->next) {
      if (stop.stop_requested()) return;
      clock_->sleep_until(std::min(due->next, now + kMaxSleepSlice));
      now = clock_->now();
    }
    if (stop.stop_requested()) return;

    const Tick tick{due->stats.ticks, due->next, now};
    due->fn(tick);
    ++due->stats.ticks;
    due->stats.max_lateness = std::max(due->stats.max_lateness, now - due->next);

    due->next += due->period;
    const nanoseconds behind = clock_->now() - due->next;
    if (behind >= due->period) {
      // Drop the runs whose whole period has passed; the next one may still be late by
      // less than a period and runs at once.
      const auto missed = static_cast<std::uint64_t>(behind / due->period);
      due->next += due->period * static_cast<std::int64_t>(missed);
      due->stats.skipped += missed;
    }
  }
}

}  // namespace velmora_qvx::sdk
