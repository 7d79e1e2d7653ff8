// What the nohla stand and walking ticks share (and the lower-limb and simple tasks, whose
// undriven joints take a fill mode): the 23 nohla joints gathered from the robot's
// URDF-space measurements, the model's answer merged into a whole-body command (the nine
// undriven joints in NONE with the robot's PD gains and the model's whole-body pose), the ankle
// pairs converted to actuator angles by the robot, and the pseudo-PD joint sequence.
//
// The robot provides `joint_urdf_group_measured_position`, `joint_urdf_group_measured_velocity`,
// `number_of_joint`, `joints`, `joint_pd_control_kp`, `joint_pd_control_kd`, `work_space` and
// `_calculate_parallel_ankle_inverse_position(left pitch, left roll, right pitch, right roll)`
// (degrees in, four actuator angles out).
#pragma once

#include <array>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

#include "velmora_core/algorithm_base.hpp"
#include "velmora_core/predefine.hpp"

namespace velmora_qvx::task::qv1::nohla {

using velmora_core::FunctionResult;

// One thread's working vectors of the nohla ticks, grown once and reused.
struct NohlaScratch {
  std::vector<double> position_rad, velocity_rad;  // the model's joints
  std::vector<int> control_mode;                   // whole body from here on
  std::vector<double> kp, kd;
  std::vector<double> target_urdf_deg, target_deg;
};

inline NohlaScratch& nohla_scratch() {
  thread_local NohlaScratch s;
  return s;
}

inline constexpr double kNohlaRadPerDeg = std::numbers::pi / 180.0;
inline constexpr double kNohlaDegPerRad = 180.0 / std::numbers::pi;

// The model's joints' measured positions and velocities (rad, rad/s) into s.position_rad and
// s.velocity_rad, through its joint map.
template <class Robot>
void gather_nohla_joints(const Robot& self, const velmora_core::AlgorithmBase& model,
                         NohlaScratch& s) {
  const auto n = model.index_of_joints_real_robot.size();
  s.position_rad.resize(n);
  s.velocity_rad.resize(n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto j = static_cast<std::size_t>(model.index_of_joints_real_robot[k]);
    s.position_rad[k] = self.joint_urdf_group_measured_position[j] * kNohlaRadPerDeg;
    s.velocity_rad[k] = self.joint_urdf_group_measured_velocity[j] * kNohlaRadPerDeg;
  }
}

// The whole-body command: every joint in `fill_mode` with the robot's PD gains and the model's
// whole-body pose; then model joint k, robot joint index_of_joints_real_robot[k], takes mode
// `mode(k)`, the model's gains (where it carries them) and `targets_rad[k]` in degrees. Then
// s.target_deg is that pose with the ankle pairs (4, 5, 10, 11) in actuator angles from the
// robot's conversion.
template <class Robot, class ModeOf>
void merge_subset_command(Robot& self, const velmora_core::AlgorithmBase& model,
                          std::span<const double> targets_rad, int fill_mode, ModeOf mode,
                          NohlaScratch& s) {
  const auto joints = static_cast<std::size_t>(self.number_of_joint);
  s.control_mode.assign(joints, fill_mode);
  s.kp.assign(std::begin(self.joint_pd_control_kp), std::end(self.joint_pd_control_kp));
  s.kd.assign(std::begin(self.joint_pd_control_kd), std::end(self.joint_pd_control_kd));
  s.target_urdf_deg.resize(joints);
  for (std::size_t i = 0; i < joints; ++i) {
    s.target_urdf_deg[i] = model.joint_default_position_real_robot_whole_body[i] * kNohlaDegPerRad;
  }
  const bool gains = !model.pd_control_kp_real_robot.empty();
  for (std::size_t k = 0; k < model.index_of_joints_real_robot.size(); ++k) {
    const auto j = static_cast<std::size_t>(model.index_of_joints_real_robot[k]);
    s.control_mode[j] = mode(k);
    if (gains) {
      s.kp[j] = model.pd_control_kp_real_robot[k];
      s.kd[j] = model.pd_control_kd_real_robot[k];
    }
    s.target_urdf_deg[j] = targets_rad[k] * kNohlaDegPerRad;
  }
  s.target_deg = s.target_urdf_deg;
  const auto& u = s.target_urdf_deg;
  const std::array<double, 4> ankles =
      self._calculate_parallel_ankle_inverse_position(u[4], u[5], u[10], u[11]);
  s.target_deg[4] = ankles[0];
  s.target_deg[5] = ankles[1];
  s.target_deg[10] = ankles[2];
  s.target_deg[11] = ankles[3];
}

// The nohla form: the joints the model leaves alone in NONE.
template <class Robot, class ModeOf>
void merge_nohla_command(Robot& self, const velmora_core::AlgorithmBase& model,
                         std::span<const double> targets_rad, ModeOf mode, NohlaScratch& s) {
  merge_subset_command(self, model, targets_rad,
                       velmora_core::value_of(velmora_core::JointControlMode::NONE), mode, s);
}

// Joint space: every joint, in joint order, gets its mode, the position and velocity loop gains
// its PD stiffness and damping convert to, no velocity-loop integral gain, and its target. The
// joints' cascaded loops then stand in for a PD law with those gains.
template <class Robot>
void send_nohla_pseudo_pd(Robot& self, NohlaScratch& s) {
  self.work_space = velmora_core::RobotWorkSpace::JOINT_SPACE;
  for (std::size_t i = 0; i < static_cast<std::size_t>(self.number_of_joint); ++i) {
    auto& joint = *self.joints[i];
    joint.set_target_control_mode(s.control_mode[i]);
    const auto [position_kp, velocity_kp] =
        joint.calculate_position_pseudo_pd_kp_kd(s.kp[i], s.kd[i]);
    s.kp[i] = position_kp;
    s.kd[i] = velocity_kp;
    joint.set_target_position_control_kp(position_kp);
    joint.set_target_velocity_control_kp(velocity_kp);
    joint.set_target_velocity_control_ki(0.0);
    joint.set_target_position(s.target_deg[i]);
  }
}

// Joint space without gains: every joint, in joint order, gets its mode and then its target; the
// joints keep the gains they have.
template <class Robot>
void send_mode_and_position(Robot& self, NohlaScratch& s) {
  self.work_space = velmora_core::RobotWorkSpace::JOINT_SPACE;
  for (std::size_t i = 0; i < static_cast<std::size_t>(self.number_of_joint); ++i) {
    auto& joint = *self.joints[i];
    joint.set_target_control_mode(s.control_mode[i]);
    joint.set_target_position(s.target_deg[i]);
  }
}

}  // namespace velmora_qvx::task::qv1::nohla
