/*
 * Holds the process's simulator connection in one slot behind a mutex. A SimulatorConnection swaps
 * its back-end in and puts the former one back on destruction, so nested connections must end in
 * reverse order of their creation.
 */
#include "velmora_core/webots/sim_backend.hpp"

#include <mutex>
#include <utility>

namespace velmora_core::webots {

namespace {

std::mutex& connection_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<SimBackend>& connection() {
  static std::shared_ptr<SimBackend> backend;
  return backend;
}

}  // namespace

bool SimBackend::accepts_step(int sim_dt_ms) const {
  const int physics = physics_step_ms();
  // With a 2 ms physics step, 4 passes and 5 does not; testing physics first keeps the modulo from
  // dividing by zero.
  return sim_dt_ms > 0 && physics > 0 && sim_dt_ms % physics == 0;
}

std::shared_ptr<SimBackend> connected_simulator() {
  std::lock_guard lock(connection_mutex());
  return connection();
}

SimulatorConnection::SimulatorConnection(std::shared_ptr<SimBackend> backend) {
  std::lock_guard lock(connection_mutex());
  previous_ = std::exchange(connection(), std::move(backend));
}

SimulatorConnection::~SimulatorConnection() {
  std::lock_guard lock(connection_mutex());
  connection() = std::move(previous_);
}

}  // namespace velmora_core::webots
