// The QV2 set-home task: the encoder part of the QV1 set home (homes, log lines, offsets file),
// then the joint actuators: each selected actuator's absolute zero is set, their communication
// restarted, and once they answer again each one's position is read back and logged. Then the
// robot is idle.
//
// The actuator part waits more than 11 s (1 s after zeroing, 10 s for the restart, 0.05 s per
// actuator twice). It runs as a maintenance job on a thread of its own with every servo off, so
// the control loop keeps ticking and reading state while the actuators restart: the first tick
// switches the servos off and starts the job, later ticks keep the servos off until the job has
// ended, and the tick that finds it ended puts the robot to TASK_NONE (logging the error of a
// failed run). The task therefore stays current until its run is over instead of being one-shot.
//
// The robot provides: `number_of_sensor_zd_vnc`, `sensor_zd_vnc`, `actuators`, `actuators_ip`
// (its length is the number of actuator indexes examined) and `server_ips` (entry i: the
// address of actuator i). The task's model, the QV1 base model, is never run.
// Actuator i is selected when entry i of the configuration list actuator.comm_enable is the
// boolean true (an absent list or entry selects it).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velmora_core/actuator_zd_vdr.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/sensor_zd_vnc.hpp"
#include "velmora_qvx/algorithm/qv1/zd_algorithm_qv1.hpp"
#include "velmora_qvx/task/maintenance_job.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv2.hpp"
#include "velmora_qvx/task/task_registration.hpp"

namespace velmora_qvx::task::qv2::zd_task_qv2_set_home {

// The actuator requests of a run; the process's device link unless replaced.
struct VdrMaintenance {
  std::function<FunctionResult(const std::string&)> set_vdr_abs_zero =
      velmora_core::zd_vdr_v2::set_vdr_abs_zero;
  std::function<FunctionResult(const std::string&)> reboot_comm =
      velmora_core::zd_vdr_v2::reboot_comm;
  std::function<std::optional<velmora_core::PvcReading>(const std::string&)> fast_get_pvc =
      velmora_core::zd_vdr_v2::fast_get_pvc;
};

// What one run works on, taken from the robot on the loop thread when the run starts.
struct SetHomeWork {
  int number_of_sensor_zd_vnc = 0;
  std::vector<std::shared_ptr<velmora_core::SensorZDVNC>> sensor_zd_vnc;
  std::vector<std::string> server_ip_list;  // selected actuators, in index order
};

// The state of the task on one robot: its job and what the job uses.
struct SetHomeState {
  VdrMaintenance vdr;
  std::shared_ptr<sdk::SteadyClock> clock = sdk::monotonic_clock();
  MaintenanceJob job;
};

// Entry i of `server_ips` for each i < actuator_count whose actuator is selected (see above);
// std::out_of_range when `server_ips` is shorter than actuator_count.
std::vector<std::string> select_actuators(std::size_t actuator_count,
                                          std::span<const std::string> server_ips);

// One whole run, off the loop thread: encoder part, then zero (0.05 s after each), 1 s, restart
// each, "zd_vdr reboot doing", 10 s, "zd_vdr reboot done", then per actuator one reading, 0.05 s
// and "Position = <position>". An actuator without a reading ends the run with an error.
void run_set_home(const SetHomeWork& work, const VdrMaintenance& vdr, sdk::SteadyClock& clock,
                  std::stop_token stop);

// One tick of the task (see above). Always SUCCESS.
FunctionResult set_home_tick(
    velmora_core::TaskManager& robot, SetHomeState& state,
    std::span<const std::shared_ptr<velmora_core::ActuatorZDVDR>> actuators,
    const std::function<SetHomeWork()>& take_work);

template <class Robot>
FunctionResult task_set_home_function_legacy(Robot& self, SetHomeState& state) {
  return set_home_tick(
      self, state, std::span<const std::shared_ptr<velmora_core::ActuatorZDVDR>>(self.actuators),
      [&self] {
        return SetHomeWork{self.number_of_sensor_zd_vnc,
                           {std::begin(self.sensor_zd_vnc), std::end(self.sensor_zd_vnc)},
                           select_actuators(std::size(self.actuators_ip),
                                            std::span<const std::string>(self.server_ips))};
      });
}

template <class Robot>
FunctionResult task_set_home_function_zenoh(Robot&) {
  return FunctionResult::SUCCESS;
}

// Both ticks bound to `self`; the in-process one keeps its job in `state`.
template <class Robot>
TaskTicks task_set_home_ticks(
    Robot& self, std::shared_ptr<SetHomeState> state = std::make_shared<SetHomeState>()) {
  return {[&self, state](const std::shared_ptr<void>&) {
            return task_set_home_function_legacy(self, *state);
          },
          [&self](const std::shared_ptr<void>&) { return task_set_home_function_zenoh(self); }};
}

// Adds the task to the task list, with the tick `ticks` binds for it. It is registered as a
// continuous task: the tick ends it once its job has ended.
template <class Robot>
FunctionResult add_task_set_home(Robot& self, const TaskTickTable& ticks,
                                 TaskFunctionType type = TaskFunctionType::LEGACY) {
  register_task(
      self,
      {.id = menu::TaskMenuQV2::TASK_SET_HOME,
       .name = "set_home",
       .make_model =
           [] { return std::make_shared<algorithm::qv1::AlgorithmQV1BaseControlModel>(); },
       .ticks = ticks.find(menu::TaskMenuQV2::TASK_SET_HOME),
       .task_type = TaskType::CONTINUOUS},
      type);
  return FunctionResult::SUCCESS;
}

}  // namespace velmora_qvx::task::qv2::zd_task_qv2_set_home
