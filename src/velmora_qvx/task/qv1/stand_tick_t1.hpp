// The stand tick of the QV1 revisions with parallel ankles and wrists, as their own stand task
// modules give it. It works on the joints directly instead of through the robot's control
// output, so it converts the linkage pairs itself:
//   1. every joint gets the robot's gains for the drive (position and velocity loop, or PD);
//   2. the stand controller runs on the measured URDF-space pose, and its answer is dispatched
//      by work space exactly as the shared stand tick does (actuator modes, or each joint's mode
//      and URDF-space target; an unknown work space is logged);
//   3. each joint's current position target is read back, the ankle (4, 5, 10, 11: pitch, roll)
//      and wrist (23, 24, 30, 31: roll, pitch) entries are turned into their actuators' angles
//      by the robot's linkage inverses, which take pitch and roll, always from the read-back
//      values;
//   4. in joint space every joint is commanded once more, in POSITION (or PD), with the
//      converted targets.
// A linkage side the robot cannot solve comes back as its measured values; the robot logs it and
// asks for servo off itself, so the tick goes on.
//
// No robot class binds these ticks: the T1 revisions register their stand tasks with the QV1
// stand ticks, which convert through the robot's output. A robot that binds them (the
// `t1_stand_ticks` helper) runs them through the same registrations.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "velmora_core/algorithm_base.hpp"
#include "velmora_qvx/algorithm/staged_stand_controller.hpp"
#include "velmora_qvx/sdk/core/joint_layout.hpp"
#include "velmora_qvx/task/stand_tick.hpp"
#include "velmora_qvx/task/task_registration.hpp"

namespace velmora_qvx::task::qv1 {

namespace detail {

// Joint-table entries of the linkage pairs, left first, each pair in its slot order: the
// actuator angles the robot's inverses answer go back to them in this order.
namespace layout = sdk::joint_layout;
inline constexpr std::array<std::size_t, 4> kAnkleEntries{
    layout::kLeftAnkle.first, layout::kLeftAnkle.second, layout::kRightAnkle.first,
    layout::kRightAnkle.second};
inline constexpr std::array<std::size_t, 4> kWristEntries{
    layout::kLeftWrist.first, layout::kLeftWrist.second, layout::kRightWrist.first,
    layout::kRightWrist.second};
// What the inverses take: (left pitch, left roll, right pitch, right roll). An ankle keeps its
// pitch first, a wrist its roll, so a wrist's two entries cross.
inline constexpr std::array<std::size_t, 4> kAnklePitchRoll = kAnkleEntries;
inline constexpr std::array<std::size_t, 4> kWristPitchRoll{
    layout::kLeftWrist.second, layout::kLeftWrist.first, layout::kRightWrist.second,
    layout::kRightWrist.first};

struct T1StandScratch {
  task::detail::StandModelIO io;
  std::vector<double> read_back;
  std::vector<double> output;
};

}  // namespace detail

// Called every tick: no allocation once its buffers have their size, no blocking, no I/O.
// FAIL when the controller refuses the measurements or answers fewer modes or targets than the
// robot has joints (the gains of step 1 are then already written); SUCCESS otherwise, whatever
// the work space.
template <class Robot>
FunctionResult t1_stand_tick(Robot& self, velmora_core::StandControlModel& model,
                             StandDrive drive) {
  using task::detail::kDegPerRad;
  using velmora_core::JointControlMode;
  using velmora_core::RobotWorkSpace;
  thread_local detail::T1StandScratch s;
  const auto joints = static_cast<std::size_t>(self.number_of_joint);

  for (std::size_t i = 0; i < joints; ++i) {
    auto& joint = *self.joints[i];
    if (drive == StandDrive::PD) {
      joint.set_target_pd_control_kp(self.joint_pd_control_kp[i]);
      joint.set_target_pd_control_kd(self.joint_pd_control_kd[i]);
    } else {
      joint.set_target_position_control_kp(self.joint_position_control_kp[i]);
      joint.set_target_velocity_control_kp(self.joint_velocity_control_kp[i]);
    }
  }

  if (task::detail::run_stand_model(self, model, s.io) != FunctionResult::SUCCESS) {
    return FunctionResult::FAIL;
  }
  const auto& command = s.io.command;

  if (command.work_space == RobotWorkSpace::ACTUATOR_SPACE) {
    if (task::detail::apply_actuator_space(self, command) != FunctionResult::SUCCESS) {
      return FunctionResult::FAIL;
    }
  } else if (command.work_space == RobotWorkSpace::JOINT_SPACE) {
    if (task::detail::accept_joint_space(self, command) != FunctionResult::SUCCESS) {
      return FunctionResult::FAIL;
    }
    for (std::size_t i = 0; i < joints; ++i) {
      self.joints[i]->set_target_control_mode(command.control_mode[i]);
      self.joints[i]->set_target_position(command.joint_pd_control_target[i] * kDegPerRad);
    }
  } else {
    task::detail::log_unknown_work_space();
  }

  // The read-back holds whatever the joints were last given: this tick's targets after a
  // joint-space dispatch, the previous ones otherwise.
  s.read_back.assign(joints, 0.0);
  for (std::size_t i = 0; i < joints; ++i) s.read_back[i] = self.joints[i]->target_position;
  s.output = s.read_back;
  const auto& r = s.read_back;
  const auto convert = [&](const std::array<std::size_t, 4>& at, const std::array<double, 4>& v) {
    for (std::size_t k = 0; k < at.size(); ++k) s.output[at[k]] = v[k];
  };
  const auto& a = detail::kAnklePitchRoll;
  const auto& w = detail::kWristPitchRoll;
  convert(detail::kAnkleEntries,
          self._calculate_parallel_ankle_inverse_position(r[a[0]], r[a[1]], r[a[2]], r[a[3]]));
  convert(detail::kWristEntries,
          self._calculate_parallel_wrist_inverse_position(r[w[0]], r[w[1]], r[w[2]], r[w[3]]));

  if (self.work_space == RobotWorkSpace::JOINT_SPACE) {
    const auto mode = drive == StandDrive::PD ? JointControlMode::PD : JointControlMode::POSITION;
    for (std::size_t i = 0; i < joints; ++i) {
      self.joints[i]->set_target_control_mode(mode);
      self.joints[i]->set_target_position(s.output[i]);
    }
  }
  return FunctionResult::SUCCESS;
}

// The ticks of a T1 stand task: the T1 stand tick with `drive`, and a client tick that does
// nothing.
template <class Robot>
TaskTicks t1_stand_ticks(Robot& self, StandDrive drive) {
  return {model_tick<algorithm::StagedStandController>(
              [&self, drive](algorithm::StagedStandController& model) {
                return t1_stand_tick(self, model, drive);
              }),
          [](const std::shared_ptr<void>&) { return FunctionResult::SUCCESS; }};
}

}  // namespace velmora_qvx::task::qv1
