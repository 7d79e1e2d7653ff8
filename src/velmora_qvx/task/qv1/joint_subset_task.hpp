// The stand and walking tasks of the QV1 configurations whose model drives a subset of the leg
// joints: lower-limb (the twelve leg joints) and simple (ten, without the ankle rolls). One task
// engine; the four tasks are its options.
//
//   task     id    model                                      whole body        joint space
//   stand    1030  AlgorithmQV1LowerLimbStandControlModel     model's 1st mode  pseudo-PD, model
//   gains walk     1031  AlgorithmQV1LowerLimbRLCPGStackControlModel NONE, legs POSITION pseudo-PD,
//   model gains stand    1040  AlgorithmQV1SimpleStandControlModel        model's 1st mode  mode
//   and position walk     1041  AlgorithmQV1SimpleRLCPGStackControlModel   NONE, legs POSITION mode
//   and position
//
// One tick on the robot: the model's joints' URDF-space measurements (degrees) to the model in
// radians; its targets merged into a whole-body command at the model's whole-body pose, the
// ankle pairs converted to actuator angles by the robot; then
//   stand: by the answer's work space: ACTUATOR_SPACE sets actuator i to mode i and nothing
//          else; JOINT_SPACE sends every joint its mode (gains) and target; any other logs
//          "<task>_control() unknown work_space" and sends nothing;
//   walk:  the first inertial sensor's orientation (x, y, z, w) and rate (to rad/s) and the
//          velocity command go to the walker too, with its default pose as the first previous
//          action; every joint gets its mode (gains) and target in joint space. The lower-limb
//          walk takes its command from the gamepad, the simple walk stands still (zero).
// An ankle is one linkage of two actuators: where the model drives one of a pair (the simple
// models drive the ankle pitch, not the roll), the pair's other joint is driven alike, since a
// linkage with one actuator left in NONE cannot hold the pitch it is given.
//
// The robot provides, beside what nohla_joint_command.hpp lists, `number_of_actuator`,
// `actuators`, `sensor_usb_imu_group_measured_quat` and
// `sensor_usb_imu_group_measured_angular_velocity` (degrees per second).
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "velmora_core/logger.hpp"
#include "velmora_core/peripheral_joystick.hpp"
#include "velmora_qvx/algorithm/cpg_stack_walker.hpp"
#include "velmora_qvx/algorithm/staged_stand_controller.hpp"
#include "velmora_qvx/task/qv1/nohla/nohla_joint_command.hpp"
#include "velmora_qvx/task/task_registration.hpp"

namespace velmora_qvx::task::qv1 {

using nohla::NohlaScratch;

// Where a walking task's velocity command comes from.
enum class WalkCommandSource {
  GAMEPAD,  // forward 0.5 m/s and lateral 0.5 m/s per full left stick, yaw 0.35 rad/s per right
  ZERO,     // always [0, 0, 0]: the walker decides between standing and stepping in place
};

struct JointSubsetTaskOptions {
  TaskId id;
  std::string_view name;        // "lower_limb_stand": the ticks are task_<name>_function_*
  std::string_view log_prefix;  // "task_lower_limb_stand_control()"
  bool model_gains;             // joint space with the pseudo-PD gains, else mode and position
  std::string_view bad_type_text = "Unknown type: ";
  WalkCommandSource command_source = WalkCommandSource::ZERO;
};

namespace detail {

// The second joint of each ankle linkage pair follows the first into the model's mode, and the
// first the second, where the model drives only one of them.
inline void drive_whole_ankle_pairs(NohlaScratch& s, int none) {
  for (const auto& [a, b] : {std::pair{4, 5}, std::pair{10, 11}}) {
    if (s.control_mode[a] == none && s.control_mode[b] != none)
      s.control_mode[a] = s.control_mode[b];
    if (s.control_mode[b] == none && s.control_mode[a] != none)
      s.control_mode[b] = s.control_mode[a];
  }
}

// The gamepad command: the framework's sticks read +1 pushed away from the operator (y) and to
// the right (x); forward walking is the left stick pushed away, walking to the left (+y of the
// base) the left stick to the left, turning left (+yaw) the right stick to the left.
inline std::array<double, 3> gamepad_command() {
  auto& pad = velmora_core::peripheral_joystick();
  const auto left = pad.axis_left();
  const auto right = pad.axis_right();
  constexpr double kLinear = 0.5;    // m/s at a full stick
  constexpr double kAngular = 0.35;  // rad/s at a full stick
  return {kLinear * left[1], kLinear * -left[0], kAngular * -right[0]};
}

}  // namespace detail

// Called every tick: no allocation once its buffers have their size, no blocking, no I/O.
// FAIL, nothing sent, when the controller refuses the measurements.
template <class Robot>
FunctionResult joint_subset_stand_tick(Robot& self, algorithm::StagedStandController& model,
                                       const JointSubsetTaskOptions& o) {
  using velmora_core::RobotWorkSpace;
  thread_local velmora_core::StandCommand command;
  auto& s = nohla::nohla_scratch();
  nohla::gather_nohla_joints(self, model, s);
  if (model.run({.joint_measured_position_urdf = s.position_rad,
                 .joint_measured_velocity_urdf = s.velocity_rad},
                command) != FunctionResult::SUCCESS) {
    return FunctionResult::FAIL;
  }
  if (command.control_mode.empty()) return FunctionResult::FAIL;
  nohla::merge_subset_command(
      self, model, command.joint_pd_control_target, command.control_mode[0],
      [&](std::size_t k) { return command.control_mode[k]; }, s);
  if (command.work_space == RobotWorkSpace::ACTUATOR_SPACE) {
    self.work_space = command.work_space;
    for (std::size_t i = 0; i < static_cast<std::size_t>(self.number_of_actuator); ++i) {
      self.actuators[i]->set_target_control_mode(s.control_mode[i]);
    }
  } else if (command.work_space == RobotWorkSpace::JOINT_SPACE) {
    if (o.model_gains) {
      nohla::send_nohla_pseudo_pd(self, s);
    } else {
      nohla::send_mode_and_position(self, s);
    }
  } else {
    velmora_core::Logger::instance().print_error(std::string(o.log_prefix) + " unknown work_space");
  }
  return FunctionResult::SUCCESS;
}

// Called every tick: no allocation once its buffers have their size, no blocking, no I/O.
// FAIL, nothing sent, without an inertial sensor reading or when the walker refuses the tick.
template <class Robot>
FunctionResult joint_subset_walk_tick(Robot& self, algorithm::CpgStackWalker& model,
                                      const JointSubsetTaskOptions& o) {
  thread_local velmora_core::WalkCommand command;
  const auto& quat = self.sensor_usb_imu_group_measured_quat;
  const auto& rate = self.sensor_usb_imu_group_measured_angular_velocity;
  if (std::size(quat) < 4 || std::size(rate) < 3) {
    velmora_core::Logger::instance().print_error(std::string(o.log_prefix) +
                                                 " no inertial sensor reading");
    return FunctionResult::FAIL;
  }
  auto& s = nohla::nohla_scratch();
  nohla::gather_nohla_joints(self, model, s);
  velmora_core::WalkMeasurement measurement;
  measurement.joint_measured_position_urdf = s.position_rad;
  measurement.joint_measured_velocity_urdf = s.velocity_rad;
  measurement.init_output = model.joint_default_position;
  measurement.commands = o.command_source == WalkCommandSource::GAMEPAD
                             ? detail::gamepad_command()
                             : std::array<double, 3>{0.0, 0.0, 0.0};
  measurement.base_measured_quat_to_world = {quat[0], quat[1], quat[2], quat[3]};
  constexpr double r = nohla::kNohlaRadPerDeg;
  measurement.base_measured_rpy_vel_to_self = {rate[0] * r, rate[1] * r, rate[2] * r};
  if (model.run(measurement, command) != FunctionResult::SUCCESS) return FunctionResult::FAIL;
  const int none = velmora_core::value_of(velmora_core::JointControlMode::NONE);
  nohla::merge_subset_command(
      self, model, command.joint_pd_control_target, none,
      [](std::size_t) { return velmora_core::value_of(velmora_core::JointControlMode::POSITION); },
      s);
  detail::drive_whole_ankle_pairs(s, none);
  if (o.model_gains) {
    nohla::send_nohla_pseudo_pd(self, s);
  } else {
    nohla::send_mode_and_position(self, s);
  }
  return FunctionResult::SUCCESS;
}

// The zenoh tick of these tasks: nothing to do.
inline FunctionResult joint_subset_function_zenoh() { return FunctionResult::SUCCESS; }

// The ticks of a stand or walking task of `Model`: the in-process tick and a zenoh tick that
// does nothing.
template <class Model, class Robot>
TaskTicks joint_subset_ticks(Robot& self, const JointSubsetTaskOptions& o) {
  if constexpr (std::is_base_of_v<algorithm::CpgStackWalker, Model>) {
    return {model_tick<algorithm::CpgStackWalker>([&self, o](algorithm::CpgStackWalker& model) {
              return joint_subset_walk_tick(self, model, o);
            }),
            [](const std::shared_ptr<void>&) { return joint_subset_function_zenoh(); }};
  } else {
    return {model_tick<algorithm::StagedStandController>(
                [&self, o](algorithm::StagedStandController& model) {
                  return joint_subset_stand_tick(self, model, o);
                }),
            [](const std::shared_ptr<void>&) { return joint_subset_function_zenoh(); }};
  }
}

// Adds the task to the task list, with the tick `ticks` binds for it and a new `Model` built
// with the robot's control period. A type other than LEGACY or ZENOH is std::invalid_argument
// with the task's text ("Unknown type: " or "Invalid task type: ") and the value; a model the
// period cannot run (a walker above 20 ms) throws its configuration error; nothing is
// registered then.
template <class Model, class Robot>
FunctionResult add_joint_subset_task(Robot& self, const TaskTickTable& ticks,
                                     const JointSubsetTaskOptions& o, TaskFunctionType type) {
  if (type != TaskFunctionType::LEGACY && type != TaskFunctionType::ZENOH) {
    throw std::invalid_argument(std::string(o.bad_type_text) +
                                std::to_string(static_cast<int>(type)));
  }
  register_task(
      self,
      {.id = o.id,
       .name = o.name,
       .make_model = [&self]() -> std::shared_ptr<void> {
         if constexpr (std::is_base_of_v<algorithm::CpgStackWalker, Model>) {
           std::shared_ptr<algorithm::CpgStackWalker> model =
               std::make_shared<Model>(algorithm::CpgStackWalkSettings{.dt = self.control_period});
           return model;
         } else {
           std::shared_ptr<algorithm::StagedStandController> model =
               std::make_shared<Model>(velmora_core::StandSettings{.dt = self.control_period});
           return model;
         }
       },
       .ticks = ticks.find(o.id)},
      type);
  return FunctionResult::SUCCESS;
}

}  // namespace velmora_qvx::task::qv1
