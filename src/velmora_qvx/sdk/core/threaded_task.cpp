/*
 * Runs a derived task's hooks on a thread of their own. start() launches run(), which calls
 * on_startup(), gives the scheduler a pass made of handle() between loop.start() and loop.end(),
 * and calls on_shutdown() once the scheduler returns. stop() only raises the stop token that the
 * scheduler was given; join() does the waiting. Exceptions from the hooks end up in record() and
 * do not leave the thread.
 */
#include "velmora_qvx/sdk/core/threaded_task.hpp"

#include <pthread.h>

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "velmora_qvx/base/structured_logger.hpp"

namespace velmora_qvx::sdk {
namespace {

std::chrono::nanoseconds period_of(double target_frequency) {
  // The negated comparison also refuses NaN, for which every ordering test is false. Infinity
  // needs its own test, since it would give a period of zero.
  if (!(target_frequency > 0.0) || !std::isfinite(target_frequency)) {
    throw std::invalid_argument(fmt::format(
        "ThreadedTask: the target frequency must be positive, got {}", target_frequency));
  }
  // Rounded to whole nanoseconds: 400 Hz gives 2500000 ns, 3 Hz gives 333333333 ns.
  return std::chrono::nanoseconds(std::llround(1e9 / target_frequency));
}

std::string describe(const std::exception_ptr& e) {
  try {
    // An exception_ptr cannot be inspected directly, so it is thrown again here to reach its
    // message.
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace

// A derived hook that calls its base version fails.
void ThreadedTask::on_startup() {
  throw std::logic_error("ThreadedTask.on_startup is not implemented");
}
void ThreadedTask::handle() { throw std::logic_error("ThreadedTask.handle is not implemented"); }
void ThreadedTask::on_shutdown() {
  throw std::logic_error("ThreadedTask.on_shutdown is not implemented");
}

// loop is declared ahead of the private members and so is built first, while name and clock still
// hold their values; the moves into name_ and clock_ come after it. Reordering the declarations
// would break this.
ThreadedTask::ThreadedTask(std::string name, double target_frequency, bool daemon,
                           std::shared_ptr<SteadyClock> clock)
    : loop(name, target_frequency, clock),
      name_(std::move(name)),
      daemon_(daemon),
      clock_(std::move(clock)),
      period_(period_of(target_frequency)) {}

ThreadedTask::~ThreadedTask() {
  stop();
  join();
}

void ThreadedTask::start() {
  if (started_) throw std::logic_error("threads can only be started once");
  started_ = true;
  thread_ = std::jthread([this] { run(); });
  // Linux keeps at most 15 characters of a thread name.
  pthread_setname_np(thread_.native_handle(), name_.substr(0, 15).c_str());
}

void ThreadedTask::join() {
  // The thread is not joinable before start() or after an earlier join(), so repeated calls do
  // nothing.
  if (thread_.joinable()) thread_.join();
}

std::exception_ptr ThreadedTask::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

void ThreadedTask::record(std::exception_ptr e) {
  velmora_qvx::base::StructuredLogger::instance().error(
      fmt::format("Thread {} failed: {}", name_, describe(e)));
  std::lock_guard lock(error_mutex_);
  // The first error wins: a failure in on_shutdown() after a failed pass is logged but does not
  // hide the original cause.
  if (!error_) error_ = std::move(e);
}

void ThreadedTask::run() {
  auto& log = velmora_qvx::base::StructuredLogger::instance();
  running_ = true;
  // The stop request is not cleared here: a stop() made before the thread got this far
  // must still end the task.
  log.trace(fmt::format("Starting thread: {}", name_));
  try {
    // If this throws, the scheduler is never built and no pass runs, but control still reaches
    // on_shutdown(), which must therefore cope with a partly finished startup.
    on_startup();
    FixedRateScheduler scheduler(clock_);
    scheduler.schedule(
        [this] {
          loop.start();
          handle();
          loop.end();
        },
        period_);
    scheduler.run(stop_source_.get_token());
  } catch (...) {
    record(std::current_exception());
  }
  log.trace(fmt::format("Stopping thread: {}", name_));
  // Cleared before on_shutdown(), so running() can be false while cleanup is still under way; only
  // join() tells that the thread has finished.
  running_ = false;
  try {
    on_shutdown();
  } catch (...) {
    record(std::current_exception());
  }
}

}  // namespace velmora_qvx::sdk
