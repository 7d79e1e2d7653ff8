/*
 * Splits the set-home run between the control loop and a job thread. The tick keeps the servos
 * off, hands the job a snapshot of its inputs and polls it, while run_set_home does the slow,
 * blocking device work. Success and failure both end with the robot idle.
 */
#include "velmora_qvx/task/qv2/zd_task_qv2_set_home.hpp"

#include <stdexcept>

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/task/encoder_home.hpp"
#include "velmora_qvx/base/python_text.hpp"

namespace velmora_qvx::task::qv2::zd_task_qv2_set_home {

using velmora_core::Logger;
using velmora_core::TaskMenuRobotBase;

std::vector<std::string> select_actuators(std::size_t actuator_count,
                                          std::span<const std::string> server_ips) {
  // Checked up front so that every index below has an address; surplus addresses are ignored.
  if (server_ips.size() < actuator_count) {
    throw std::out_of_range("server_ips has " + std::to_string(server_ips.size()) +
                            " addresses for " + std::to_string(actuator_count) + " actuators");
  }
  const YAML::Node enable =
      velmora_core::gl_config().parameters().section("actuator").raw("comm_enable");
  std::vector<std::string> selected;
  for (std::size_t i = 0; i < actuator_count; ++i) {
    bool comm_enable = true;
    // With three actuators and the list [true, false], indexes 0 and 2 are selected: index 2 lies
    // past the end and keeps the default. A value that is not a sequence selects all of them.
    if (enable && enable.IsSequence() && i < enable.size()) {
      comm_enable = velmora_core::literal_bool(enable[i]) == std::optional<bool>(true);
    }
    if (comm_enable) selected.push_back(server_ips[i]);
  }
  return selected;
}

void run_set_home(const SetHomeWork& work, const VdrMaintenance& vdr, sdk::SteadyClock& clock,
                  std::stop_token stop) {
  // The encoders come first, so an exception here ends the run before any actuator is touched.
  store_encoder_home_offsets(work.number_of_sensor_zd_vnc, work.sensor_zd_vnc);
  auto& logger = Logger::instance();
  // Every selected actuator is zeroed before the first restart request.
  for (const auto& address : work.server_ip_list) {
    vdr.set_vdr_abs_zero(address);
    maintenance_wait(clock, 0.05, stop);
  }
  maintenance_wait(clock, 1.0, stop);
  for (const auto& address : work.server_ip_list) vdr.reboot_comm(address);
  logger.print_info(std::string("zd_vdr reboot doing"));
  // The waits add up: with 12 selected actuators, 0.6 + 1 + 10 + 0.6 = 12.2 s.
  maintenance_wait(clock, 10.0, stop);
  logger.print_info(std::string("zd_vdr reboot done"));
  for (const auto& address : work.server_ip_list) {
    const auto reading = vdr.fast_get_pvc(address);
    // Ends the run at the first silent actuator; later ones are not read back, though all have
    // already been through the zero and restart requests.
    if (!reading) throw std::runtime_error("fast_get_pvc " + address + ": no reading");
    maintenance_wait(clock, 0.05, stop);
    logger.print_info("Position = " + base::float_repr(reading->position));
  }
}

FunctionResult set_home_tick(
    velmora_core::TaskManager& robot, SetHomeState& state,
    std::span<const std::shared_ptr<velmora_core::ActuatorZDVDR>> actuators,
    const std::function<SetHomeWork()>& take_work) {
  // Nothing may drive an actuator while it is zeroed and restarted.
  for (const auto& actuator : actuators) {
    if (actuator) actuator->set_target_control_mode(velmora_core::ActuatorControlMode::SERVO_OFF);
  }
  if (!state.job.started()) {
    // take_work() is evaluated here, on the loop thread, before the job exists. The job owns
    // copies and a shared clock, so it needs no reference to the robot or the state. If
    // take_work() throws, no job is started.
    state.job.start([work = take_work(), vdr = state.vdr, clock = state.clock](
                        std::stop_token stop) { run_set_home(work, vdr, *clock, stop); });
    return FunctionResult::SUCCESS;
  }
  if (!state.job.finished()) return FunctionResult::SUCCESS;
  if (const std::string error = state.job.collect(); !error.empty()) {
    Logger::instance().print_error("set home failed: " + error);
  }
  // Reached after a failed run too, so the error is logged once and the task does not stay
  // current.
  robot.task_command = TaskMenuRobotBase::TASK_NONE;
  robot.task_state = TaskMenuRobotBase::TASK_NONE;
  return FunctionResult::SUCCESS;
}

}  // namespace velmora_qvx::task::qv2::zd_task_qv2_set_home
