/*
 * Runs one piece of work at a time on its own thread and hands its error text to the thread that
 * polls it. The calls go start, finished, collect, and maintenance_wait lets the work pause while
 * still noticing a stop request.
 */
#include "velmora_qvx/task/maintenance_job.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>

namespace velmora_qvx::task {

MaintenanceJob::~MaintenanceJob() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void MaintenanceJob::start(std::function<void(std::stop_token)> work) {
  if (started_) throw std::logic_error("a maintenance job is still running");
  started_ = true;
  finished_.store(false, std::memory_order_relaxed);
  error_.clear();
  thread_ = std::jthread([this, work = std::move(work)](std::stop_token stop) {
    try {
      work(stop);
    } catch (const std::exception& e) {
      error_ = e.what();
      // An empty text means success to whoever calls collect.
      if (error_.empty()) error_ = "unknown error";
    } catch (...) {
      error_ = "unknown error";
    }
    // Stored last: the release pairs with the acquire in finished(), making error_ visible to the
    // collector.
    finished_.store(true, std::memory_order_release);
  });
}

std::string MaintenanceJob::collect() {
  if (!started_ || !finished()) throw std::logic_error("no finished maintenance job to collect");
  thread_.join();
  started_ = false;
  return std::move(error_);
}

void maintenance_wait(sdk::SteadyClock& clock, double seconds, std::stop_token stop) {
  using std::chrono::nanoseconds;
  constexpr nanoseconds kSlice = std::chrono::milliseconds(50);
  const nanoseconds deadline =
      clock.now() + std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(seconds));
  while (true) {
    if (stop.stop_requested()) throw MaintenanceStopped();
    const nanoseconds now = clock.now();
    if (now >= deadline) return;
    // Waiting 0.12 s sleeps 50, 50 and 20 ms, checking for a stop before each.
    clock.sleep_until(std::min(deadline, now + kSlice));
  }
}

}  // namespace velmora_qvx::task
