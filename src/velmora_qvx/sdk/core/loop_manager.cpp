/*
 * Turns two timestamps per iteration into rates, execution times and an absolute wake-up deadline.
 * The expected order is start(), the work, end(), sleep(); start() uses the execution time stored
 * by the previous end(), so its figures describe the iteration before. Averages and deviations are
 * computed on request from the two bounded histories, while the extrema and counters run over the
 * whole life of the object. The text functions write that same state in Python's notation.
 */
#include "velmora_qvx/sdk/core/loop_manager.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/base/structured_logger.hpp"

namespace velmora_qvx::sdk {
namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// The cast cuts off fractions of a nanosecond: 1/300 s becomes 3333333 ns.
nanoseconds to_ns(double seconds) { return duration_cast<nanoseconds>(duration<double>(seconds)); }

void push_bounded(std::deque<double>& history, double value) {
  history.push_back(value);
  if (history.size() > LoopManager::kHistory) history.pop_front();
}

// Sums the history afresh on each call, so entries dropped by push_bounded need no correction of a
// running total.
double mean(const std::deque<double>& h) {
  if (h.empty()) return std::nan("");
  double sum = 0.0;
  for (double x : h) sum += x;
  return sum / static_cast<double>(h.size());
}

// Divides by n, not n - 1, so a single entry gives 0. Example: 90 and 110 have mean 100, squared
// deviations 100 + 100, and a result of sqrt(200 / 2) = 10.
double population_std(const std::deque<double>& h) {
  if (h.empty()) return std::nan("");
  const double m = mean(h);
  double sq = 0.0;
  for (double x : h) sq += (x - m) * (x - m);
  return std::sqrt(sq / static_cast<double>(h.size()));
}

}  // namespace

LoopManager::LoopManager(std::string name_, double target_frequency_,
                         std::shared_ptr<SteadyClock> clock)
    : name(std::move(name_)), target_frequency(target_frequency_), clock_(std::move(clock)) {
  // Tests the member because the parameter has already been moved from.
  if (!clock_) throw std::invalid_argument("LoopManager needs a clock");
}

void LoopManager::start() {
  ++num_loops;
  const double now = clock_->now_s();
  ts_loop_start_ = now;
  // The first start has no predecessor to measure against, so it is counted but yields no rate, no
  // sleep time and no missed loop.
  if (!last_ts_loop_start_) {
    last_ts_loop_start_ = now;
    return;
  }
  const double rate = 1.0 / (now - *last_ts_loop_start_);
  rate_extrema.update(rate);
  push_bounded(curr_rate_history, rate);
  // The execution time is still zero until an end() has run; the guard avoids dividing by it, and
  // this history can therefore be shorter than the rate history.
  if (exec_time_s_ > 0.0) push_bounded(exec_rate_history, 1.0 / exec_time_s_);
  last_ts_loop_start_ = now;
  // Signed slack of the previous iteration: at 400 Hz, 1 ms of work leaves 0.0015 s and 4 ms gives
  // -0.0015 s, which counts as a miss below. It is a statistic only; sleep() works from its own
  // deadline.
  sleep_time_s_ = 1.0 / target_frequency - exec_time_s_;

  const double ts_0 = duration<double>(clock_->start_time()).count();
  if (sleep_time_s_ < 0.0 && clock_->now_s() - ts_0 > kMissedLoopGraceS) {
    ++missed_loops;
    // Warns on the first miss only, so a loop that keeps overrunning does not flood the log; later
    // misses show in the counter.
    if (missed_loops == 1) {
      velmora_qvx::base::StructuredLogger::instance().warning(
          fmt::format("Missed target loop rate of {:.2f} Hz for {}. Currently {:.2f} Hz",
                      target_frequency, name, rate));
    }
  }
}

void LoopManager::end() {
  // Without a start there is nothing to measure, and the stored times stay as they were.
  if (!ts_loop_start_) return;
  ts_loop_end_ = clock_->now_s();
  exec_time_s_ = ts_loop_end_ - *ts_loop_start_;
}

void LoopManager::end_with_sleep() {
  end();
  sleep();
}

void LoopManager::sleep(double /*min_time_s*/) {
  if (!ts_loop_start_) {
    clock_->sleep_until(clock_->now() + to_ns(0.01));
    return;
  }
  // Counting from the start absorbs the work time: a start at 10.0 s at 400 Hz wakes at 10.0025 s
  // however long the work took within that. The start is a measured time, so a late wake-up shifts
  // the following deadlines instead of shortening the next period.
  clock_->sleep_until(to_ns(*ts_loop_start_ + 1.0 / target_frequency));
}

std::optional<double> LoopManager::curr_rate_hz() const {
  if (curr_rate_history.empty()) return std::nullopt;
  return curr_rate_history.back();
}

double LoopManager::avg_rate_hz() const { return mean(curr_rate_history); }
double LoopManager::std_rate_hz() const { return population_std(curr_rate_history); }
// A mean of rates, not the inverse of the mean time: 1 ms and 4 ms give (1000 + 250) / 2 = 625 Hz,
// not 400 Hz.
double LoopManager::avg_exec_rate_hz() const { return mean(exec_rate_history); }
double LoopManager::std_exec_rate_hz() const { return population_std(exec_rate_history); }

void LoopManager::debug_print(std::int64_t every_n_loops) {
  // The first test also keeps zero out of the modulo. A loop count of 0 passes, so a call before
  // the first start prints too.
  if (every_n_loops <= 0 || num_loops % every_n_loops != 0) return;
  auto& log = velmora_qvx::base::StructuredLogger::instance();
  log.debug(fmt::format("------------ LoopManager {} {} --------------", name, num_loops));
  // No rate is measured before the second start.
  log.debug(fmt::format("Current rate: {:.2f} Hz", curr_rate_hz().value_or(std::nan(""))));
  log.debug(fmt::format("Average rate: {:.2f} Hz", avg_rate_hz()));
  log.debug(fmt::format("Std rate: {:.2f} Hz", std_rate_hz()));
  // The extrema cover every measured rate, whereas the averages above cover at most the last 100,
  // so the minimum can lie far outside the recent spread.
  log.debug(fmt::format("Min rate: {:.2f} Hz", rate_extrema.min));
  log.debug(fmt::format("Max rate: {:.2f} Hz", rate_extrema.max));
  log.debug(fmt::format("Execution rate: {:.2f} Hz", avg_exec_rate_hz()));
  log.debug(fmt::format("Std execution rate: {:.2f} Hz", std_exec_rate_hz()));
  log.debug(fmt::format("Missed loops: {} / {}", missed_loops, num_loops));
  log.debug(fmt::format("Sleep time: {:.6f} s", sleep_time_s_));
}

namespace {

std::string optional_text(const std::optional<double>& value) {
  return value ? base::float_repr(*value) : "None";
}

std::string deque_text(const std::deque<double>& values) {
  std::string out = "deque([";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += (i ? ", " : "") + base::float_repr(values[i]);
  }
  return out + "], maxlen=" + std::to_string(LoopManager::kHistory) + ")";
}

}  // namespace

std::string to_string(const Extrema& extrema) {
  return "Extrema(min=" + base::float_repr(extrema.min) + ", max=" + base::float_repr(extrema.max) +
         ")";
}

// Times are compared exactly, so two managers that have run rarely match, while two fresh ones
// with the same name and target do.
bool LoopManager::operator==(const LoopManager& o) const {
  return name == o.name && target_frequency == o.target_frequency &&
         curr_rate_history == o.curr_rate_history && exec_rate_history == o.exec_rate_history &&
         rate_extrema == o.rate_extrema && num_loops == o.num_loops &&
         missed_loops == o.missed_loops && ts_loop_start_ == o.ts_loop_start_ &&
         ts_loop_end_ == o.ts_loop_end_ && last_ts_loop_start_ == o.last_ts_loop_start_ &&
         exec_time_s_ == o.exec_time_s_ && sleep_time_s_ == o.sleep_time_s_;
}

std::string to_string(const LoopManager& loop) {
  return "LoopManager(name=" + base::str_repr(loop.name) +
         ", target_frequency=" + base::float_repr(loop.target_frequency) +
         ", curr_rate_history=" + deque_text(loop.curr_rate_history) +
         ", exec_rate_history=" + deque_text(loop.exec_rate_history) +
         ", rate_extrema=" + to_string(loop.rate_extrema) +
         ", num_loops=" + std::to_string(loop.num_loops) +
         ", missed_loops=" + std::to_string(loop.missed_loops) +
         ", _ts_loop_start=" + optional_text(loop.ts_loop_start_) +
         ", _ts_loop_end=" + base::float_repr(loop.ts_loop_end_) +
         ", _last_ts_loop_start=" + optional_text(loop.last_ts_loop_start_) +
         ", _exec_time_s=" + base::float_repr(loop.exec_time_s_) +
         ", _sleep_time_s=" + base::float_repr(loop.sleep_time_s_) + ")";
}

}  // namespace velmora_qvx::sdk
