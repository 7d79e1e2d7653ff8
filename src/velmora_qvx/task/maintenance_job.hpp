// Device work with waits of seconds (absolute zeroing, communication restarts) runs here, on a
// thread of its own, so the control loop keeps ticking and reading state meanwhile. The task that
// starts a job polls it once per tick and collects it when it has ended.
#pragma once

#include <atomic>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace velmora_qvx::task {

class MaintenanceJob {
 public:
  MaintenanceJob() = default;
  // Asks a running job to stop at its next wait, and waits for it.
  ~MaintenanceJob();
  MaintenanceJob(const MaintenanceJob&) = delete;
  MaintenanceJob& operator=(const MaintenanceJob&) = delete;

  // Starts `work`; std::logic_error while an earlier job is not collected. An exception out of
  // `work` ends the job and becomes its error text.
  void start(std::function<void(std::stop_token)> work);
  // A job was started and is not collected yet.
  bool started() const { return started_; }
  // The started job's work has returned.
  bool finished() const { return finished_.load(std::memory_order_acquire); }
  // Once finished(): joins the thread and returns the error text, empty when the work succeeded.
  std::string collect();

 private:
  std::jthread thread_;
  std::atomic<bool> finished_{false};
  std::string error_;
  bool started_ = false;
};

// The job was asked to stop while it waited.
class MaintenanceStopped : public std::runtime_error {
 public:
  MaintenanceStopped() : std::runtime_error("stopped before the end") {}
};

// Waits `seconds` on `clock` in short slices; MaintenanceStopped when `stop` is requested.
void maintenance_wait(sdk::SteadyClock& clock, double seconds, std::stop_token stop);

}  // namespace velmora_qvx::task
