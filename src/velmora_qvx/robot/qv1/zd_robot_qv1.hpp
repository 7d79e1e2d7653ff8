// The QV1 humanoid's base model: 32 joints on smart actuators, inertial sensors from the
// configuration, the joint table, the published state and the control dispatch.
//
// Joint order: legs 0-11 (per side hip roll, hip yaw, hip pitch, knee, ankle pitch, ankle roll),
// waist 12-14, head 15-17, left arm 18-24 and right arm 25-31 (shoulder pitch, roll, yaw, elbow,
// wrist yaw, wrist roll, wrist pitch). Degrees, degrees per second, N·m and A throughout.
//
// Construction runs the steps below in a fixed order through build(); the revisions override
// the device and joint steps and add their own task set after it:
//   sensor, actuator, joint, link, end effector, base position and legs, identity,
//   the base task set, share buffers, communication flags.
//
// Two sets of measured joint arrays: joint space (what each joint object reports; the linkage
// pairs as actuator values) and URDF space (the robot model's coordinates; revisions with
// linkages replace the pairs by their pitch and roll). Both are refreshed in place every tick.
#pragma once

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora_core/sensor_zd_vnc.hpp"
#include "velmora_qvx/algorithm/qv1/zd_algorithm_qv1.hpp"
#include "velmora_qvx/robot/humanoid_robot.hpp"
#include "velmora_qvx/sdk/core/joint_layout.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv1.hpp"
#include "velmora_qvx/task/task_registration.hpp"

namespace velmora_qvx::robot::qv1 {

using velmora_core::FunctionResult;
using velmora_core::TaskId;

inline constexpr int kNumberOfJoints = static_cast<int>(sdk::joint_layout::kJoints);

// One row of the joint table. Limits in radians as the table gives them.
struct JointTableRow {
  double direction;
  double min_position_rad;
  double max_position_rad;
  int reduction_ratio;
  double torque_factor;
  double position_kp;
  double velocity_kp;
  double pd_kp;
  double pd_kd;
};

const std::array<JointTableRow, kNumberOfJoints>& qv1_joint_table();

// N·m at the joint per ampere of each joint's current (robot order). Upper body: the motor
// constants the impedance mode and free drag divide their torques by (the first wrist joints'
// 2.048 is free drag's, the one tool that drives them by current). Legs: the torque per unit of
// a torque command of the joint table, the only figure there is for them.
const std::array<double, kNumberOfJoints>& qv1_torque_per_ampere();

// The inertia each joint's actuator turns, kg·m² at the joint (robot order; a linkage pair's
// entries are its actuators'): what the limb beyond it and the geared rotor put there, about as
// much as the joint's PD gains are tuned for (damping ratios 0.35 to 0.9). It bounds a client's
// PD damping, and the simulated joints turn it.
const std::array<double, kNumberOfJoints>& qv1_joint_inertia();

// The description's joints in robot order. The head's three follow the description's own head
// chain: yaw, pitch, roll on T1 and its variants (and the base model); pitch, roll (the parallel
// neck's slots), then yaw where `neck_first` (T2 and T3).
std::vector<std::string> qv1_description_joints(bool neck_first);

using task::menu::TaskMenuQV1;

class RobotQV1;

// The robot's tasks. The robot binds the ticks it runs in `task_ticks` and registers each task
// through the task modules' registration. Set home is registered by the robot itself; the stand
// and walking tasks come from their modules through one installer, which binds their ticks and
// registers them for the task set the robot asks for. Until one is installed a robot has set
// home and the framework's servo tasks only.
enum class Qv1TaskSet {
  BASE,  // stand, PD stand (set home is the robot's own)
  T1,    // stand, PD stand, nohla stand, nohla walking
};
using Qv1TaskInstaller = std::function<void(RobotQV1& robot, Qv1TaskSet set)>;
void set_qv1_task_installer(Qv1TaskInstaller installer);

// A configuration this robot cannot be built from.
using robot::RobotConfigError;

class RobotQV1 : public HumanoidRobot {
 public:
  // Joints driven through parallel linkages: the base dispatch gives them no position target.
  static constexpr std::array<int, 10> parallel_joint_idx = [] {
    namespace layout = sdk::joint_layout;
    std::array<int, 10> idx{};
    std::size_t i = 0;
    for (const auto& pair : {layout::kLeftAnkle, layout::kRightAnkle, layout::kHead,
                             layout::kLeftWrist, layout::kRightWrist}) {
      idx[i++] = static_cast<int>(pair.first);
      idx[i++] = static_cast<int>(pair.second);
    }
    return idx;
  }();
  // The same joints as a mask over the joint order.
  static constexpr std::array<bool, kNumberOfJoints> parallel_joint_mask = [] {
    std::array<bool, kNumberOfJoints> mask{};
    for (const int j : parallel_joint_idx) mask[static_cast<std::size_t>(j)] = true;
    return mask;
  }();

  // The joint table, measured and published arrays, task ticks: see HumanoidRobot. On QV1 the
  // base model's URDF space is joint space; revisions with linkages replace the pairs by their
  // pitch and roll. No end effectors.

  // Absolute encoders: entry k belongs to joint indexes_of_joints_match_sensor_zd_vnc[k]; an
  // entry the configuration leaves out is null. The base model has none.
  int number_of_sensor_zd_vnc = 0;
  std::vector<std::shared_ptr<velmora_core::SensorZDVNC>> sensor_zd_vnc;
  std::vector<int> indexes_of_joints_match_sensor_zd_vnc;

  FunctionResult _prepare() override;
  // Asks for the stand task.
  FunctionResult _ready_state() override;

  // Hands every joint its record entries by mode; the linkage joints get everything but their
  // position target, which the revisions set from the linkage conversion. FAIL, nothing touched,
  // for a record that cannot drive the robot (control_record_usable).
  FunctionResult control_loop_set_control(const velmora_core::ControlRecord* control_dict) override;

 protected:
  FunctionResult construct() final;

  // The 32 joints of the QV1 joint table; RobotConfigError with fewer than 32 actuators.
  virtual FunctionResult _init_joint();
  virtual FunctionResult _init_robot();
  // The share arrays at zero, then published with the base where it starts.
  FunctionResult _init_share() override;
  // The revision's own set-up, run after the base construction (the base does nothing).
  virtual FunctionResult construct_revision() { return FunctionResult::SUCCESS; }
  // Each joint's effort and velocity limits, torque per ampere and inertia, which rate its
  // actuator: the base model's limits from the description "QV1" as its joints are driven, each
  // by its own actuator.
  virtual void _init_joint_limits();

  // The base task set: "circle" selects the stand task; stand, PD stand and set home. Runs for
  // every QV1 robot.
  FunctionResult _init_task();
  // Registers `set` through the installed task modules (nothing when none is installed).
  void install_tasks(Qv1TaskSet set);
};

}  // namespace velmora_qvx::robot::qv1
