// The 29-joint humanoids (QV2, QVMini1, QVTiny1): one robot class driven by a variant table.
//
// The three models share their joint tables, devices, hooks and dispatch; a variant differs only
// in its names, its type code, its stand task identifier, whether it registers the QV2 stand
// tasks, and whether it is a base model or a hardware revision:
//
//   base model   actuators from `actuator.ip` / `actuator.type`, the base joint directions, no
//                IMU mounting transform; its preparation is the framework's
//   revision     29 actuators from a fixed address and model table, the revision's directions,
//                zero homes and two first readings when prepared, the first IMU turned into the
//                base frame and the base fixed at (0, 0, 0.998) every tick
//
// Both write each joint's target once a tick: the record's dispatch by mode, then the joints
// to their actuators (HumanoidRobot's write kernel).
//
// The named classes (RobotQV2, RobotQV2T1, RobotQV2T2, RobotQVMini1, RobotQVMini1T1,
// RobotQVTiny1, RobotQVTiny1T1) are thin variants in their own headers. Build them with
// `RobotTORVI::create<RobotQV2T1>()`: construction runs these steps in order, each a hook:
//   sensor, actuator, joint, link, end effector, base position, identity, the base task set,
//   share buffers, communication flags, then the revision's task set.
//
// Joint order: left leg 0-5 and right leg 6-11 (hip pitch, hip roll, hip yaw, knee pitch, ankle
// roll, ankle pitch), waist yaw 12, head yaw 13 and pitch 14, left arm 15-21 and right arm 22-28
// (shoulder pitch, roll, yaw, elbow pitch, wrist yaw, pitch, roll); joint i drives actuator i.
// Degrees, degrees per second, N·m and A throughout.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_qvx/robot/humanoid_robot.hpp"

namespace velmora_qvx::algorithm {
class StagedStandController;
}

namespace velmora_qvx::robot::humanoid29 {

using velmora_core::FunctionResult;
using velmora_core::TaskId;

inline constexpr int kNumberOfJoints = 29;

// One row of the joint table. Limits in radians as the table gives them.
struct Joint29Row {
  double direction;     // base model
  double t1_direction;  // hardware revisions
  double min_position_rad;
  double max_position_rad;
  int reduction_ratio;  // kept on the robot only; the joints get ratios of 1
  double position_kp;
  double velocity_kp;
  double pd_kp;
  double pd_kd;
};
const std::array<Joint29Row, kNumberOfJoints>& joint29_table();

using Actuator29Row = robot::ActuatorRow;
// The revisions' actuators, actuator i driving joint i.
const std::array<Actuator29Row, kNumberOfJoints>& actuator29_table();

struct Humanoid29Variant {
  std::string_view class_name;    // "RobotQV2T1"
  std::string_view default_name;  // robot.name when the configuration gives none
  velmora_core::RobotType robot_type;
  TaskId stand_task;           // commanded when the robot becomes ready
  bool revision;               // a hardware revision (see above), else a base model
  bool registers_stand_tasks;  // stand and PD stand, "circle" selecting the stand (QV2 only)
};

const Humanoid29Variant& variant_qv2();
const Humanoid29Variant& variant_qv2_t1();
const Humanoid29Variant& variant_qv2_t2();
const Humanoid29Variant& variant_qvmini1();
const Humanoid29Variant& variant_qvmini1_t1();
const Humanoid29Variant& variant_qvtiny1();
const Humanoid29Variant& variant_qvtiny1_t1();
// The seven variants, in that order.
std::span<const Humanoid29Variant* const> humanoid29_variants();

// The variant's robot description: its class name without "Robot" (QV2T1, QVMini1, ...).
std::string humanoid29_description(const Humanoid29Variant& variant);
// Each joint's effort (N·m) and velocity (deg/s) limits: the description's, its joints in robot
// order. Throws the description loader's errors.
JointLimits humanoid29_joint_limits(const Humanoid29Variant& variant);
// The inertia each joint's actuator turns, kg·m² at the joint (robot order): what the limb beyond
// it and the geared rotor put there, about as much as the joint's PD gains are tuned for
// (damping ratios 0.35 to 0.9). It bounds a client's PD damping, and the simulated joints turn
// it.
const std::array<double, kNumberOfJoints>& humanoid29_joint_inertia();

// A configuration this robot cannot be built from.
using Robot29ConfigError = robot::RobotConfigError;

// One IMU reading: quaternion (4), Euler angles in degrees (3), angular velocity (3), linear
// acceleration (3).
using Imu29Readings = robot::ImuReadings;

// The joint table, measured and published arrays, task ticks and the pauses of the home
// calibration are HumanoidRobot's. On these robots URDF space is a copy of joint space (no
// linkages), published as the state; no end effectors.
class Humanoid29Robot : public HumanoidRobot {
 public:
  const Humanoid29Variant& variant() const { return *variant_; }

  // The stand tasks' models (QV2 only; null elsewhere).
  std::shared_ptr<algorithm::StagedStandController> algorithm_stand_model;
  std::shared_ptr<algorithm::StagedStandController> algorithm_stand_pd_model;

  //---- lifecycle (called by the control system) ----
  // Revisions: every home 0, two first readings of all actuators and joints. Base models: the
  // framework's own preparation (which calls no hook back).
  FunctionResult _prepare() override;
  // Commands the variant's stand task.
  FunctionResult _ready_state() override;

  //---- per tick (called every tick: no allocation, no blocking beyond the device round) ----
  // The common state update; a revision then turns the first IMU and fixes the base.
  FunctionResult control_loop_update_state() override;
  // Set-control is the framework's: a record that cannot drive 29 joints (a list too short, a
  // value not finite, an unknown mode) is refused with FAIL and touches nothing, checked once on
  // its way to the joints; then every joint gets its entries by mode.

  // The revisions' IMU mounting: the first IMU's reading in the robot's base frame, the
  // acceleration scaled by 9.81.
  static Imu29Readings base_imu_transform(const Imu29Readings& raw);

  //---- the QV2 stand tasks, as the robot's own operations ----
  FunctionResult add_task_stand();
  FunctionResult add_task_stand_pd();

 protected:
  explicit Humanoid29Robot(const Humanoid29Variant& variant);

  FunctionResult construct() final;

  // A revision's actuators from its fixed table; a base model's from the configuration.
  FunctionResult _init_actuator() override;
  // The 29 joints, with the revision's or the base model's directions; Robot29ConfigError with
  // fewer than 29 actuators.
  virtual FunctionResult _init_joint();
  virtual FunctionResult _init_robot();
  // The base model's task set (QV2: "circle", stand, PD stand; QVMini1, QVTiny1: none). A
  // revision runs it, then its own (the same set) once construction is done. No set-home task:
  // these robots have no absolute encoders for one to read.
  FunctionResult _init_task();

 private:
  const Humanoid29Variant* variant_;
};

}  // namespace velmora_qvx::robot::humanoid29
