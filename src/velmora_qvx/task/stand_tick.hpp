// The stand tick shared by every robot's stand and PD stand tasks, and the registration of a
// stand task.
//
// One tick: the measured URDF-space pose (degrees) goes to the stand controller in radians; its
// answer is applied by work space:
//   ACTUATOR_SPACE  the robot's work_space becomes it, and actuator i gets control mode i
//                   (the controller's first stage switches every servo on); nothing else;
//   JOINT_SPACE     the robot's work_space becomes it, and the targets (degrees) reach the
//                   joints through the robot's own control output, as one control record: each
//                   joint in the controller's mode (POSITION) with the robot's position and
//                   velocity loop gains, or, for the PD stand, in PD with the robot's PD gains.
//                   The robot's output is the one path that converts URDF-space targets of the
//                   parallel ankles, wrists and neck into their actuators' angles; a stand tick
//                   that set the joints itself would send pitch and roll to those actuators.
//   anything else   "algorithm_stand_control() unknown work_space" is logged, nothing is sent.
// The controller keeps its stage between ticks; a new registration starts a new one.
//
// The robot provides `joint_urdf_group_measured_position`, `joint_urdf_group_measured_velocity`,
// `number_of_joint`, `number_of_actuator`, `actuators`, `work_space`, the gain tables
// `joint_position_control_kp`, `joint_velocity_control_kp` (and `joint_velocity_control_ki`,
// else 0), `joint_pd_control_kp`, `joint_pd_control_kd`, and `control_loop_set_control`.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <numbers>
#include <vector>

#include "velmora_core/algorithm_base.hpp"
#include "velmora_core/control_record.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/algorithm/staged_stand_controller.hpp"
#include "velmora_qvx/task/task_registration.hpp"

namespace velmora_qvx::task {

// How a stand tick drives the joints in joint space.
enum class StandDrive { POSITION, PD };

namespace detail {

inline constexpr double kRadPerDeg = std::numbers::pi / 180.0;
inline constexpr double kDegPerRad = 180.0 / std::numbers::pi;

// The stand controller's input (radians) and answer, grown once and reused.
struct StandModelIO {
  std::vector<double> position_rad;
  std::vector<double> velocity_rad;
  velmora_core::StandCommand command;
};

// Buffers of one thread's stand ticks.
struct StandScratch {
  StandModelIO io;
  velmora_core::ControlRecord record;
};

// Called every tick: no allocation once its buffers have their size, no blocking, no I/O.
// Runs the controller on the robot's measured URDF-space pose (degrees there, radians to the
// controller); its answer is left in `io.command`. FAIL when the controller refuses.
template <class Robot>
FunctionResult run_stand_model(const Robot& self, velmora_core::StandControlModel& model,
                               StandModelIO& io) {
  const auto n = std::size(self.joint_urdf_group_measured_position);
  io.position_rad.resize(n);
  io.velocity_rad.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    io.position_rad[i] = self.joint_urdf_group_measured_position[i] * kRadPerDeg;
    io.velocity_rad[i] = self.joint_urdf_group_measured_velocity[i] * kRadPerDeg;
  }
  return model.run({.joint_measured_position_urdf = io.position_rad,
                    .joint_measured_velocity_urdf = io.velocity_rad},
                   io.command) == FunctionResult::SUCCESS
             ? FunctionResult::SUCCESS
             : FunctionResult::FAIL;
}

// Called every tick: no allocation, no blocking, no I/O.
// An actuator-space answer: the robot's work space becomes it and actuator i gets mode i. FAIL
// (logged, nothing changed) when the controller answers fewer modes than the robot has actuators.
template <class Robot>
FunctionResult apply_actuator_space(Robot& self, const velmora_core::StandCommand& command) {
  const auto actuators = static_cast<std::size_t>(self.number_of_actuator);
  if (command.control_mode.size() < actuators) {
    velmora_core::Logger::instance().print_error(
        "algorithm_stand_control() the controller answers fewer modes than actuators");
    return FunctionResult::FAIL;
  }
  self.work_space = command.work_space;
  for (std::size_t i = 0; i < actuators; ++i) {
    self.actuators[i]->set_target_control_mode(command.control_mode[i]);
  }
  return FunctionResult::SUCCESS;
}

// Called every tick: no allocation, no blocking, no I/O.
// A joint-space answer is taken when it holds a mode and a target for every joint: the robot's
// work space becomes it. FAIL (logged, nothing changed) otherwise.
template <class Robot>
FunctionResult accept_joint_space(Robot& self, const velmora_core::StandCommand& command) {
  const auto joints = static_cast<std::size_t>(self.number_of_joint);
  if (command.control_mode.size() < joints || command.joint_pd_control_target.size() < joints) {
    velmora_core::Logger::instance().print_error(
        "algorithm_stand_control() the controller answers fewer targets than joints");
    return FunctionResult::FAIL;
  }
  self.work_space = command.work_space;
  return FunctionResult::SUCCESS;
}

inline void log_unknown_work_space() {
  velmora_core::Logger::instance().print_error("algorithm_stand_control() unknown work_space");
}

}  // namespace detail

// Called every tick: no allocation once its buffers have their size, no blocking, no I/O.
// FAIL (nothing sent) when the controller refuses the measurements or answers fewer modes or
// targets than the robot has joints; otherwise the robot's output result (SUCCESS when it took
// the targets).
template <class Robot>
FunctionResult stand_tick(Robot& self, velmora_core::StandControlModel& model, StandDrive drive) {
  using velmora_core::RobotWorkSpace;
  thread_local detail::StandScratch s;
  if (detail::run_stand_model(self, model, s.io) != FunctionResult::SUCCESS) {
    return FunctionResult::FAIL;
  }
  const auto& command = s.io.command;
  if (command.work_space == RobotWorkSpace::ACTUATOR_SPACE) {
    return detail::apply_actuator_space(self, command);
  }
  if (command.work_space != RobotWorkSpace::JOINT_SPACE) {
    detail::log_unknown_work_space();
    return FunctionResult::SUCCESS;
  }
  if (detail::accept_joint_space(self, command) != FunctionResult::SUCCESS) {
    return FunctionResult::FAIL;
  }
  const auto joints = static_cast<std::size_t>(self.number_of_joint);
  auto& record = s.record;
  if (record.control_mode.size() != joints) record = velmora_core::ControlRecord::zeros(joints);
  for (std::size_t i = 0; i < joints; ++i) {
    record.control_mode[i] = drive == StandDrive::PD
                                 ? velmora_core::value_of(velmora_core::JointControlMode::PD)
                                 : command.control_mode[i];
    record.position[i] = command.joint_pd_control_target[i] * detail::kDegPerRad;
    record.position_control_kp[i] = self.joint_position_control_kp[i];
    record.velocity_control_kp[i] = self.joint_velocity_control_kp[i];
    if constexpr (requires { self.joint_velocity_control_ki[i]; }) {
      record.velocity_control_ki[i] = self.joint_velocity_control_ki[i];
    }
    record.pd_control_kp[i] = self.joint_pd_control_kp[i];
    record.pd_control_kd[i] = self.joint_pd_control_kd[i];
  }
  return self.control_loop_set_control(&record);
}

// The ticks of a stand task whose controller is a `velmora_core::StandControlModel`: the stand
// tick with `drive`, and a client tick that does nothing.
template <class Robot>
TaskTicks stand_ticks(Robot& self, StandDrive drive) {
  return {model_tick<algorithm::StagedStandController>(
              [&self, drive](algorithm::StagedStandController& model) {
                return stand_tick(self, model, drive);
              }),
          [](const std::shared_ptr<void>&) { return FunctionResult::SUCCESS; }};
}

// Registers a stand task `id` with a new `Model` built with the robot's control period.
template <class Model, class Robot>
FunctionResult add_stand_task(Robot& self, const TaskTickTable& ticks, TaskId id,
                              std::string_view name, TaskFunctionType type) {
  register_task(
      self,
      {.id = id,
       .name = name,
       .make_model =
           [&self] {
             std::shared_ptr<algorithm::StagedStandController> model =
                 std::make_shared<Model>(velmora_core::StandSettings{.dt = self.control_period});
             return std::shared_ptr<void>(std::move(model));
           },
       .ticks = ticks.find(id)},
      type);
  return FunctionResult::SUCCESS;
}

}  // namespace velmora_qvx::task
