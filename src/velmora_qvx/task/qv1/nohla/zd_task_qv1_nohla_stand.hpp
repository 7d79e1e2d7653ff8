// The nohla stand task (TASK_NOHLA_STAND): the nohla stand controller brings the 23 nohla joints
// to their stand pose and holds them; the robot's other nine joints are left in NONE.
//
// One tick on the robot: start handler; the 23 joints' measurements to the controller; its
// answer merged into a whole-body command with the ankles in actuator angles; then by the
// answer's work space: ACTUATOR_SPACE sets actuator i to mode i (servo on for the 23, NONE for
// the rest) and nothing else, JOINT_SPACE sends the pseudo-PD joint sequence to every joint, any
// other logs "task_nohla_stand_control() unknown work_space"; stop handler.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include <Eigen/Core>

#include <nlohmann/json.hpp>

#include "velmora_core/logger.hpp"
#include "velmora_qvx/algorithm/qv1/nohla/zd_algorithm_qv1_nohla_stand.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv1.hpp"
#include "velmora_qvx/task/qv1/nohla/nohla_client_tick.hpp"
#include "velmora_qvx/task/qv1/nohla/nohla_joint_command.hpp"
#include "velmora_qvx/task/task_registration.hpp"

namespace velmora_qvx::task::qv1::nohla::zd_task_qv1_nohla_stand {

using algorithm::qv1::nohla::AlgorithmQV1NohlaStandControlModel;

// Called every tick: no allocation once its buffers have their size, no blocking, no I/O.
// FAIL, nothing sent, when the controller refuses the measurements.
template <class Robot>
FunctionResult task_nohla_stand_function_legacy(Robot& self,
                                                AlgorithmQV1NohlaStandControlModel& model) {
  using velmora_core::RobotWorkSpace;
  thread_local velmora_core::StandCommand command;
  auto& s = nohla_scratch();
  gather_nohla_joints(self, model, s);
  if (model.run({.joint_measured_position_urdf = s.position_rad,
                 .joint_measured_velocity_urdf = s.velocity_rad},
                command) != FunctionResult::SUCCESS) {
    return FunctionResult::FAIL;
  }
  merge_nohla_command(
      self, model, command.joint_pd_control_target,
      [&](std::size_t k) { return command.control_mode[k]; }, s);
  if (command.work_space == RobotWorkSpace::ACTUATOR_SPACE) {
    self.work_space = command.work_space;
    for (std::size_t i = 0; i < static_cast<std::size_t>(self.number_of_actuator); ++i) {
      self.actuators[i]->set_target_control_mode(s.control_mode[i]);
    }
  } else if (command.work_space == RobotWorkSpace::JOINT_SPACE) {
    send_nohla_pseudo_pd(self, s);
  } else {
    velmora_core::Logger::instance().print_error(
        std::string("task_nohla_stand_control() unknown work_space"));
  }
  return FunctionResult::SUCCESS;
}

// The in-process tick; a robot binds no tick through the client (a client-process host binds
// task_nohla_stand_client_tick).
template <class Robot>
TaskTicks task_nohla_stand_ticks(Robot& self) {
  return {model_tick<AlgorithmQV1NohlaStandControlModel>(
              [&self](AlgorithmQV1NohlaStandControlModel& model) {
                return task_nohla_stand_function_legacy(self, model);
              }),
          {}};
}

// One tick through the robot client (a robot server in another process): the set-up while the
// controller is in STAGE_INIT (gains in `gains_form`: numeric arrays for this module's task,
// plain lists for the class task; then the modes), the 23 joints' measured
// positions and velocities from the client's state (degrees) to the controller in radians, and
// its targets as the position of every joint, in degrees, the nine undriven ones at 0.0 (NONE
// joints ignore it), at once. Errors of the client or a missing reading pass to the caller; FAIL,
// nothing sent, when the controller refuses the measurements.
template <class Client>
FunctionResult task_nohla_stand_function_zenoh(
    Client& robot_client, AlgorithmQV1NohlaStandControlModel& model,
    NohlaGainsForm gains_form = NohlaGainsForm::kArrays) {
  if (model.stage == velmora_core::AlgorithmStage::STAGE_INIT) {
    send_nohla_client_setup(robot_client, gains_form);
  }
  const auto states = robot_client.states();
  const Eigen::VectorXd position = states.at("joint", "position");
  const Eigen::VectorXd velocity = states.at("joint", "velocity");
  const std::vector<double> position_rad = nohla_controlled_rad(position, model);
  const std::vector<double> velocity_rad = nohla_controlled_rad(velocity, model);
  velmora_core::StandCommand command;
  if (model.run({.joint_measured_position_urdf = position_rad,
                 .joint_measured_velocity_urdf = velocity_rad},
                command) != FunctionResult::SUCCESS) {
    return FunctionResult::FAIL;
  }
  move_nohla_whole_body(robot_client, model, command.joint_pd_control_target,
                        Eigen::VectorXd::Zero(position.size()));
  return FunctionResult::SUCCESS;
}

// The tick through `robot_client`, for a host that drives the task on a robot server; the
// client must outlive the task.
template <class Client>
TaskTick task_nohla_stand_client_tick(Client& robot_client) {
  return model_tick<AlgorithmQV1NohlaStandControlModel>(
      [&robot_client](AlgorithmQV1NohlaStandControlModel& model) {
        return task_nohla_stand_function_zenoh(robot_client, model);
      });
}

// Adds the task to the task list, with the tick `ticks` binds for it. The handlers run on
// every tick of the task, the start handler first and the stop handler last (not after a tick
// that failed).
template <class Robot>
FunctionResult add_task_nohla_stand(Robot& self, const TaskTickTable& ticks,
                                    TaskFunctionType type = TaskFunctionType::LEGACY,
                                    TaskCallback handler_task_start = {},
                                    TaskCallback handler_task_stop = {}) {
  register_task(
      self,
      {.id = menu::TaskMenuQV1::TASK_NOHLA_STAND,
       .name = "nohla_stand",
       .make_model =
           [&self] {
             return std::make_shared<AlgorithmQV1NohlaStandControlModel>(
                 velmora_core::StandSettings{.dt = self.control_period});
           },
       .ticks = with_handlers(ticks.find(menu::TaskMenuQV1::TASK_NOHLA_STAND),
                              std::move(handler_task_start), std::move(handler_task_stop))},
      type);
  return FunctionResult::SUCCESS;
}

inline TaskId get_task_nohla_stand_key() { return menu::TaskMenuQV1::TASK_NOHLA_STAND; }
inline std::string_view get_task_nohla_stand_name() {
  return menu::TaskMenuQV1::name(menu::TaskMenuQV1::TASK_NOHLA_STAND);
}
// The task keeps no state of its own: an empty object.
inline nlohmann::json get_task_nohla_stand_state() { return nlohmann::json::object(); }
// The stand takes no control: any mapping is accepted and changes nothing.
inline FunctionResult set_task_nohla_stand_control(const nlohmann::json&) {
  return FunctionResult::SUCCESS;
}

}  // namespace velmora_qvx::task::qv1::nohla::zd_task_qv1_nohla_stand
