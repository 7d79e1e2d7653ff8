// Control models: the object a task (or a simulation bridge) builds once and runs once per
// control tick. Three small types per model family, as in ruckig: a measurement record going in,
// a command record coming out, and the model whose `run()` steps one into the other. A model
// reaches nothing outside its own fields: no robot, no globals, no threads, no locks.
//
//   AlgorithmQV1StandControlModel model({.dt = robot.control_period});
//   StandMeasurement in{.joint_measured_position_urdf = q, .joint_measured_velocity_urdf = dq};
//   StandCommand out;                       // sized by the first run, reused every tick
//   if (model.run(in, out) == FunctionResult::SUCCESS) apply(out);
//
// Units: joint quantities in URDF joint space, rad and rad/s, in the model's own joint order.
// A model that drives part of the robot maps its joint i to robot joint
// `index_of_joints_real_robot[i]`; the owner gathers measurements and scatters targets through
// that map and fills the joints the model does not drive from
// `joint_default_position_real_robot_whole_body`.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "velmora_core/predefine.hpp"

namespace velmora_core {

// The tables every control model carries. Fields are public: owners read them to program the
// robot's joints, and models of one family replace them in their constructors.
class AlgorithmBase {
 public:
  virtual ~AlgorithmBase() = default;
  AlgorithmBase(const AlgorithmBase&) = delete;
  AlgorithmBase& operator=(const AlgorithmBase&) = delete;

  // Stage of a staged model; STAGE_INIT after construction. Owners may write it (STAGE_INIT
  // restarts a stand move).
  AlgorithmStage stage = AlgorithmStage::STAGE_INIT;

  // Length of the model's joint vector (measurements in, targets out).
  int num_of_joints = 0;
  std::vector<double> joint_default_position;  // rad, one per model joint
  int num_of_joints_controlled = 0;
  std::vector<int> index_of_joints_controlled;

  // Per model joint: how the owner drives it. A simulation bridge drives joint i by the PD
  // torque law when `flag_joint_pd_torque_control[i]` is SET and by its position target when
  // `flag_joint_position_control[i]` is SET; no model sets both for one joint.
  std::vector<FlagState> flag_joint_pd_position_control;
  std::vector<FlagState> flag_joint_pd_torque_control;
  std::vector<FlagState> flag_joint_position_control;
  std::vector<FlagState> flag_joint_velocity_control;
  std::vector<FlagState> flag_joint_kinetic_control;

  // Whether entry `joint` of one of the flag vectors above is SET (a joint past its end is not).
  static bool flag_set(const std::vector<FlagState>& flags, std::size_t joint) {
    return joint < flags.size() && flags[joint] == FlagState::SET;
  }

  // Empty unless the model drives part of the robot: robot joint of each model joint.
  std::vector<int> index_of_joints_real_robot;
  // Empty unless the model drives part of the robot: a whole-robot pose (rad) for the joints
  // it leaves alone.
  std::vector<double> joint_default_position_real_robot_whole_body;
  // Empty unless the model carries gains: PD stiffness and damping per model joint, which the
  // owner gives to the robot joint that model joint maps to.
  std::vector<double> pd_control_kp_real_robot;
  std::vector<double> pd_control_kd_real_robot;

 protected:
  AlgorithmBase() = default;

  // The five flag vectors for `n` joints: plain position drive (position SET, the rest CLEAR),
  // or PD torque drive (pd torque SET, the rest CLEAR).
  void set_position_drive_flags(std::size_t n);
  void set_pd_torque_drive_flags(std::size_t n);
};

inline void AlgorithmBase::set_position_drive_flags(std::size_t n) {
  flag_joint_pd_position_control.assign(n, FlagState::CLEAR);
  flag_joint_pd_torque_control.assign(n, FlagState::CLEAR);
  flag_joint_position_control.assign(n, FlagState::SET);
  flag_joint_velocity_control.assign(n, FlagState::CLEAR);
  flag_joint_kinetic_control.assign(n, FlagState::CLEAR);
}

inline void AlgorithmBase::set_pd_torque_drive_flags(std::size_t n) {
  set_position_drive_flags(n);
  flag_joint_pd_torque_control.assign(n, FlagState::SET);
  flag_joint_position_control.assign(n, FlagState::CLEAR);
}

// A control model stepping a `Measurement` into a `Command`. Called every tick: no allocation
// once the command's vectors have their size, no blocking, no I/O. A failed run returns FAIL,
// leaves the command as it was and says why in the framework's log; it never throws.
template <class Measurement, class Command>
class ControlModel {
 public:
  virtual ~ControlModel() = default;
  virtual FunctionResult run(const Measurement& measurement, Command& command) = 0;
};

//---- stand controllers ----------------------------------------------------------------------

// One tick's measurements of the model's joints.
struct StandMeasurement {
  std::span<const double> joint_measured_position_urdf{};  // rad, num_of_joints entries
  std::span<const double> joint_measured_velocity_urdf{};  // rad/s; accepted, not used
};

// One tick's command. With ACTUATOR_SPACE, entry i of `control_mode` is the mode of actuator i
// (an ActuatorControlMode number) and the targets are not applied; with JOINT_SPACE it is the
// mode of joint i (a JointControlMode number) and entry i of `joint_pd_control_target` its
// position target in rad. With any other work space the owner applies nothing that tick.
struct StandCommand {
  RobotWorkSpace work_space = RobotWorkSpace::NONE;
  std::vector<int> control_mode{};
  std::vector<double> joint_pd_control_target{};
};

using StandControlModel = ControlModel<StandMeasurement, StandCommand>;

// Construction settings of a time-based stand controller. The period has no default: a
// controller timed with another period than its caller's would move too fast or too slow.
struct StandSettings {
  double dt = 0.0;  // s, the owner's period between two calls of run; positive and finite
};

//---- walking policies -----------------------------------------------------------------------

// One tick's measurements and command of a walking policy. Array arguments are copied into the
// policy's own single-precision buffers; the caller's arrays are never written.
struct WalkMeasurement {
  std::span<const double> joint_measured_position_urdf{};  // rad, one per controlled joint
  std::span<const double> joint_measured_velocity_urdf{};  // rad/s
  // Joint positions commanded when walking starts (rad); empty means zeros. Read on the first
  // policy tick after STAGE_INIT only.
  std::span<const double> init_output{};
  // Velocity command: forward m/s, lateral m/s, yaw rate rad/s.
  std::array<double, 3> commands{0.0, 0.0, 0.0};
  std::array<double, 3> base_measured_xyz_to_world{0.0, 0.0, 0.0};        // m
  std::array<double, 4> base_measured_quat_to_world{0.0, 0.0, 0.0, 1.0};  // x, y, z, w
  std::array<double, 3> base_measured_xyz_vel_to_self{0.0, 0.0, 0.0};     // m/s
  std::array<double, 3> base_measured_rpy_vel_to_self{0.0, 0.0, 0.0};     // rad/s
};

// The policy's joint position targets (rad) for its controlled joints, in their order; the
// owner commands them as position targets in joint space.
struct WalkCommand {
  std::vector<double> joint_pd_control_target{};
};

using WalkControlModel = ControlModel<WalkMeasurement, WalkCommand>;

}  // namespace velmora_core
