// The nohla walking task (TASK_NOHLA_RL_WALK): the learned nohla walking policy drives the 23
// nohla joints; the robot's other nine joints are left in NONE at the whole-body default pose.
//
// One tick on the robot: start handler; the 23 joints' measurements, the first inertial
// sensor's orientation (x, y, z, w, as the robot keeps it) and angular rate (converted to rad/s)
// and a zero velocity command to the policy, with its default pose as the first previous action;
// its 23 targets merged into a whole-body command, the 23 joints in POSITION, the ankles in
// actuator angles; the pseudo-PD joint sequence to every joint; stop handler. The policy walks
// in place: the tick gives it no velocity command of its own (the gamepad does not steer it).
//
// The robot provides, beside what nohla_joint_command.hpp lists,
// `sensor_usb_imu_group_measured_quat` and `sensor_usb_imu_group_measured_angular_velocity`
// (degrees per second).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include <nlohmann/json.hpp>

#include "velmora_core/logger.hpp"
#include "velmora_qvx/algorithm/qv1/nohla/zd_algorithm_qv1_nohla_rl_walk.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv1.hpp"
#include "velmora_qvx/task/qv1/nohla/nohla_client_tick.hpp"
#include "velmora_qvx/task/qv1/nohla/nohla_joint_command.hpp"
#include "velmora_qvx/task/task_registration.hpp"

namespace velmora_qvx::task::qv1::nohla::zd_task_qv1_nohla_rl_walk {

using algorithm::NohlaRLWalker;

// Called every tick: no allocation once its buffers have their size, no blocking, no I/O.
// FAIL, nothing sent, without an inertial sensor reading or when the policy refuses the tick.
template <class Robot>
FunctionResult task_nohla_rl_walk_function_legacy(Robot& self, NohlaRLWalker& model) {
  thread_local velmora_core::WalkCommand command;
  const auto& quat = self.sensor_usb_imu_group_measured_quat;
  const auto& rate = self.sensor_usb_imu_group_measured_angular_velocity;
  if (std::size(quat) < 4 || std::size(rate) < 3) {
    velmora_core::Logger::instance().print_error(
        std::string("task_nohla_rl_walk_control() no inertial sensor reading"));
    return FunctionResult::FAIL;
  }
  auto& s = nohla_scratch();
  gather_nohla_joints(self, model, s);
  velmora_core::WalkMeasurement measurement;
  measurement.joint_measured_position_urdf = s.position_rad;
  measurement.joint_measured_velocity_urdf = s.velocity_rad;
  measurement.init_output = model.joint_default_position;
  measurement.commands = {0.0, 0.0, 0.0};
  measurement.base_measured_quat_to_world = {quat[0], quat[1], quat[2], quat[3]};
  measurement.base_measured_rpy_vel_to_self = {rate[0] * kNohlaRadPerDeg, rate[1] * kNohlaRadPerDeg,
                                               rate[2] * kNohlaRadPerDeg};
  if (model.run(measurement, command) != FunctionResult::SUCCESS) return FunctionResult::FAIL;
  merge_nohla_command(
      self, model, command.joint_pd_control_target,
      [](std::size_t) { return velmora_core::value_of(velmora_core::JointControlMode::POSITION); },
      s);
  send_nohla_pseudo_pd(self, s);
  return FunctionResult::SUCCESS;
}

// The in-process tick; a robot binds no tick through the client (a client-process host binds
// task_nohla_rl_walk_client_tick).
template <class Robot>
TaskTicks task_nohla_rl_walk_ticks(Robot& self) {
  return {model_tick<NohlaRLWalker>([&self](NohlaRLWalker& model) {
            return task_nohla_rl_walk_function_legacy(self, model);
          }),
          {}};
}

// One tick through the robot client (a robot server in another process): the set-up while the
// policy is in STAGE_INIT (gains as plain lists, then the modes); the first inertial sensor's
// orientation (x, y, z, w, as published) and angular rate (degrees per second, to rad/s), the
// 23 joints' positions and velocities (degrees, to radians), a zero velocity command and the
// default pose as the first previous action to the policy, its gait ratio set to walking; its
// targets as the position of every joint, in degrees, the nine undriven ones at the whole-body
// default pose, at once. Errors of the client or a missing reading pass to the caller; FAIL,
// nothing sent, when the policy refuses the tick.
template <class Client>
FunctionResult task_nohla_rl_walk_function_zenoh(Client& robot_client, NohlaRLWalker& model) {
  if (model.stage == velmora_core::AlgorithmStage::STAGE_INIT) {
    send_nohla_client_setup(robot_client, NohlaGainsForm::kLists);
  }
  const auto states = robot_client.states();
  const Eigen::VectorXd quat = states.at("imu", "quat");
  const Eigen::VectorXd rate = states.at("imu", "angular_velocity");
  const Eigen::VectorXd position = states.at("joint", "position");
  const Eigen::VectorXd velocity = states.at("joint", "velocity");
  if (quat.size() < 4 || rate.size() < 3) {
    throw std::out_of_range("task_nohla_rl_walk_function_zenoh: short inertial reading");
  }
  const std::vector<double> position_rad = nohla_controlled_rad(position, model);
  const std::vector<double> velocity_rad = nohla_controlled_rad(velocity, model);
  velmora_core::WalkMeasurement measurement;
  measurement.joint_measured_position_urdf = position_rad;
  measurement.joint_measured_velocity_urdf = velocity_rad;
  measurement.init_output = model.joint_default_position;
  measurement.commands = {0.0, 0.0, 0.0};
  measurement.base_measured_quat_to_world = {quat[0], quat[1], quat[2], quat[3]};
  measurement.base_measured_rpy_vel_to_self = {rate[0] * kNohlaRadPerDeg, rate[1] * kNohlaRadPerDeg,
                                               rate[2] * kNohlaRadPerDeg};
  model.gait_phase_ratio = &model.gait_phase_ratio_walk;
  velmora_core::WalkCommand command;
  if (model.run(measurement, command) != FunctionResult::SUCCESS) return FunctionResult::FAIL;
  const auto& pose = model.joint_default_position_real_robot_whole_body;
  Eigen::VectorXd whole_body_deg(static_cast<Eigen::Index>(pose.size()));
  for (std::size_t i = 0; i < pose.size(); ++i) {
    whole_body_deg[static_cast<Eigen::Index>(i)] = pose[i] * kNohlaDegPerRad;
  }
  move_nohla_whole_body(robot_client, model, command.joint_pd_control_target,
                        std::move(whole_body_deg));
  return FunctionResult::SUCCESS;
}

// The tick through `robot_client`, for a host that drives the task on a robot server; the
// client must outlive the task.
template <class Client>
TaskTick task_nohla_rl_walk_client_tick(Client& robot_client) {
  return model_tick<NohlaRLWalker>([&robot_client](NohlaRLWalker& model) {
    return task_nohla_rl_walk_function_zenoh(robot_client, model);
  });
}

// Adds the task to the task list, with the tick `ticks` binds for it. The policy is built with
// the robot's control period and its default networks; it throws (ControlModelConfigError,
// NetworkLoadError) when they cannot be used, and nothing is registered then. The handlers run
// on every tick, the start handler first and the stop handler last.
template <class Robot>
FunctionResult add_task_nohla_rl_walk(Robot& self, const TaskTickTable& ticks,
                                      TaskFunctionType type = TaskFunctionType::LEGACY,
                                      TaskCallback handler_task_start = {},
                                      TaskCallback handler_task_stop = {}) {
  register_task(
      self,
      {.id = menu::TaskMenuQV1::TASK_NOHLA_RL_WALK,
       .name = "nohla_rl_walk",
       .make_model =
           [&self] {
             std::shared_ptr<NohlaRLWalker> model =
                 std::make_shared<algorithm::qv1::nohla::AlgorithmQV1NohlaRLWalkControlModel>(
                     algorithm::NohlaWalkSettings{.dt = self.control_period});
             return std::shared_ptr<void>(std::move(model));
           },
       .ticks = with_handlers(ticks.find(menu::TaskMenuQV1::TASK_NOHLA_RL_WALK),
                              std::move(handler_task_start), std::move(handler_task_stop))},
      type);
  return FunctionResult::SUCCESS;
}

inline TaskId get_task_nohla_rl_walk_key() { return menu::TaskMenuQV1::TASK_NOHLA_RL_WALK; }
inline std::string_view get_task_nohla_rl_walk_name() {
  return menu::TaskMenuQV1::name(menu::TaskMenuQV1::TASK_NOHLA_RL_WALK);
}

// The registered policy; std::logic_error when the task is not registered.
inline std::shared_ptr<NohlaRLWalker> nohla_rl_walk_model(const velmora_core::TaskManager& robot) {
  auto model = task_model<NohlaRLWalker>(robot, menu::TaskMenuQV1::TASK_NOHLA_RL_WALK);
  if (!model) throw std::logic_error("the nohla walking task is not registered");
  return model;
}

// {"decimation_count": ticks counted by the policy, "decimation": ticks per policy step}.
inline nlohmann::ordered_json get_task_nohla_rl_walk_state(const velmora_core::TaskManager& robot) {
  const auto model = nohla_rl_walk_model(robot);
  return {{"decimation_count", model->decimation_count}, {"decimation", model->decimation}};
}

// Takes the velocity command under "commands": three finite numbers (forward m/s, lateral m/s,
// yaw rate rad/s), or zeros when the mapping has none. Anything else is refused (FAIL, logged,
// nothing stored): the mapping comes from outside the robot. The policy takes each tick's own
// command at its next step, so a stored command is what it shows until then.
inline FunctionResult set_task_nohla_rl_walk_control(velmora_core::TaskManager& robot,
                                                     const nlohmann::json& control) {
  const auto model = nohla_rl_walk_model(robot);
  std::array<float, 3> commands{};
  if (control.is_object() && control.contains("commands")) {
    const auto& c = control["commands"];
    const bool valid = c.is_array() && c.size() == 3 &&
                       std::all_of(c.begin(), c.end(), [](const nlohmann::json& v) {
                         return v.is_number() && std::isfinite(v.get<double>());
                       });
    if (!valid) {
      velmora_core::Logger::instance().print_error(std::string(
          "set_task_nohla_rl_walk_control() \"commands\" must be three finite numbers"));
      return FunctionResult::FAIL;
    }
    for (std::size_t i = 0; i < 3; ++i) commands[i] = c[i].get<float>();
  } else if (!control.is_object()) {
    velmora_core::Logger::instance().print_error(
        std::string("set_task_nohla_rl_walk_control() the control is not a mapping"));
    return FunctionResult::FAIL;
  }
  model->commands = commands;
  return FunctionResult::SUCCESS;
}

}  // namespace velmora_qvx::task::qv1::nohla::zd_task_qv1_nohla_rl_walk
