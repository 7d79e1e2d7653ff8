#include "velmora_qvx/robot/qv1/zd_robot_qv1.hpp"

#include <algorithm>
#include <mutex>
#include <numbers>
#include <utility>

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/predefine/zd_robot_type.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_install.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_set_home.hpp"
#include "velmora_qvx/version.hpp"

namespace velmora_qvx::robot::qv1 {

using namespace velmora_core;

namespace {

std::mutex& installer_mutex() {
  static std::mutex m;
  return m;
}
Qv1TaskInstaller& installer() {
  static Qv1TaskInstaller i;
  return i;
}

}  // namespace

const std::array<JointTableRow, kNumberOfJoints>& qv1_joint_table() {
  // direction, limits (rad), reduction, torque factor, position kp, velocity kp, PD kp, PD kd
  static const std::array<JointTableRow, kNumberOfJoints> table{{
      {-1, -0.09, 0.79, 31, 0.121, 0.9971, 0.0445, 251.625, 14.72},     // 0 left hip roll
      {+1, -0.7, 0.7, 51, 0.067, 1.0228, 0.0299, 362.5214, 10.0833},    // 1 left hip yaw
      {+1, -1.75, 0.7, 7, 0.26, 1.0606, 0.2634, 200, 11},               // 2 left hip pitch
      {-1, -0.09, 1.92, 7, 0.26, 1.0606, 0.2634, 200, 11},              // 3 left knee
      {-1, -1.05, 0.52, 36, 0.06, 0.5091, 0.0042, 10.9805, 0.5991},     // 4 left ankle pitch
      {+1, -0.44, 0.44, 36, 0.06, 0.5091, 0.0042, 10.9805, 0.5991},     // 5 left ankle roll
      {-1, -0.09, 0.09, 31, 0.121, 0.9971, 0.0445, 251.625, 14.72},     // 6 right hip roll
      {+1, -0.7, 0.7, 51, 0.067, 1.0228, 0.0299, 362.5214, 10.0833},    // 7 right hip yaw
      {-1, -1.75, 0.7, 7, 0.26, 1.0606, 0.2634, 200, 11},               // 8 right hip pitch
      {+1, -0.09, 1.92, 7, 0.26, 1.0606, 0.2634, 200, 11},              // 9 right knee
      {+1, -1.05, 0.52, 36, 0.06, 0.5091, 0.0042, 10.9805, 0.5991},     // 10 right ankle pitch
      {-1, -0.44, 0.44, 36, 0.06, 0.5091, 0.0042, 10.9805, 0.5991},     // 11 right ankle roll
      {-1, -1.05, 1.05, 51, 0.067, 1.0228, 0.0299, 362.5214, 10.0833},  // 12 waist yaw
      {-1, -0.52, 1.22, 51, 0.067, 1.0228, 0.0299, 362.5214, 10.0833},  // 13 waist pitch
      {-1, -0.7, 0.7, 51, 0.067, 1.0228, 0.0299, 362.5214, 10.0833},    // 14 waist roll
      {-1, -2.71, 2.71, 51, 0.06, 0.1, 0.005, 10.0, 1.0},               // 15 head
      {-1, -0.35, 0.35, 51, 0.06, 0.1, 0.005, 10.0, 1.0},               // 16 head
      {-1, -0.52, 0.35, 51, 0.06, 0.1, 0.005, 10.0, 1.0},               // 17 head
      {-1, -2.79, 1.92, 80, 0.06, 1.0016, 0.0037, 92.85, 2.575},        // 18 left shoulder pitch
      {-1, -0.57, 3.27, 80, 0.06, 1.0016, 0.0037, 92.85, 2.575},        // 19 left shoulder roll
      {+1, -2.97, 2.97, 100, 0.06, 1.0041, 0.0039, 112.06, 3.1},        // 20 left shoulder yaw
      {-1, -2.27, 2.27, 100, 0.06, 1.0041, 0.0039, 112.06, 3.1},        // 21 left elbow
      {+1, -2.97, 2.97, 31, 0.06, 1.0041, 0.0039, 112.06, 3.1},         // 22 left wrist yaw
      {+1, -0.61, 0.61, 31, 0.06, 0.1, 0.005, 10.0, 1.0},               // 23 left wrist roll
      {+1, -0.61, 0.61, 31, 0.06, 0.1, 0.005, 10.0, 1.0},               // 24 left wrist pitch
      {+1, -2.79, 1.92, 80, 0.06, 1.0016, 0.0037, 92.85, 2.575},        // 25 right shoulder pitch
      {-1, -0.57, 0.57, 80, 0.06, 1.0016, 0.0037, 92.85, 2.575},        // 26 right shoulder roll
      {+1, -2.97, 2.97, 100, 0.06, 1.0041, 0.0039, 112.06, 3.1},        // 27 right shoulder yaw
      {+1, -2.27, 2.27, 100, 0.06, 1.0041, 0.0039, 112.06, 3.1},        // 28 right elbow
      {+1, -2.97, 2.97, 31, 0.06, 1.0041, 0.0039, 112.06, 3.1},         // 29 right wrist yaw
      {+1, -0.61, 0.61, 31, 0.06, 0.1, 0.005, 10.0, 1.0},               // 30 right wrist roll
      {+1, -0.61, 0.61, 31, 0.06, 0.1, 0.005, 10.0, 1.0},               // 31 right wrist pitch
  }};
  return table;
}

const std::array<double, kNumberOfJoints>& qv1_torque_per_ampere() {
  static const std::array<double, kNumberOfJoints> table = [] {
    std::array<double, kNumberOfJoints> t{};
    for (int i = 0; i < 12; ++i) {
      const auto& row = qv1_joint_table()[static_cast<std::size_t>(i)];
      t[static_cast<std::size_t>(i)] = row.torque_factor * row.reduction_ratio;
    }
    constexpr std::array<double, 20> kUpperBody{2.68, 2.68,  2.68,  1.0,   1.0, 1.0, 5.46,
                                                5.46, 6.828, 6.828, 2.048, 1.0, 1.0, 5.46,
                                                5.46, 6.828, 6.828, 2.048, 1.0, 1.0};
    std::copy(kUpperBody.begin(), kUpperBody.end(), t.begin() + 12);
    return t;
  }();
  return table;
}

const std::array<double, kNumberOfJoints>& qv1_joint_inertia() {
  // Legs and waist move the limbs beyond them; in the head and the wrists the rotor, seen
  // through the gear, outweighs the light link.
  static constexpr std::array<double, kNumberOfJoints> table{
      0.3,  0.3,  0.3,  0.3,  0.02, 0.02,         // left leg
      0.3,  0.3,  0.3,  0.3,  0.02, 0.02,         // right leg
      0.5,  0.5,  0.5,                            // waist
      0.05, 0.05, 0.05,                           // head
      0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05,   // left arm
      0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05};  // right arm
  return table;
}

std::vector<std::string> qv1_description_joints(bool neck_first) {
  std::vector<std::string> names;
  for (const char* side : {"l", "r"}) {
    for (const char* joint :
         {"hip_roll", "hip_yaw", "hip_pitch", "knee_pitch", "ankle_pitch", "ankle_roll"}) {
      names.push_back(std::string(side) + "_" + joint);
    }
  }
  for (const char* joint : {"waist_yaw", "waist_pitch", "waist_roll"}) names.emplace_back(joint);
  if (neck_first) {
    for (const char* joint : {"head_pitch", "head_roll", "head_yaw"}) names.emplace_back(joint);
  } else {
    for (const char* joint : {"head_yaw", "head_pitch", "head_roll"}) names.emplace_back(joint);
  }
  for (const char* side : {"l", "r"}) {
    for (const char* joint : {"shoulder_pitch", "shoulder_roll", "shoulder_yaw", "elbow_pitch",
                              "wrist_yaw", "wrist_roll", "wrist_pitch"}) {
      names.push_back(std::string(side) + "_" + joint);
    }
  }
  return names;
}

void set_qv1_task_installer(Qv1TaskInstaller i) {
  std::lock_guard lock(installer_mutex());
  installer() = std::move(i);
}

void RobotQV1::install_tasks(Qv1TaskSet set) {
  Qv1TaskInstaller i;
  {
    std::lock_guard lock(installer_mutex());
    i = installer();
  }
  if (i) i(*this, set);
}

FunctionResult RobotQV1::construct() {
  velmora_qvx_version = std::string(velmora_qvx::version);
  _init_sensor();
  _init_actuator();
  _init_joint();
  _init_link();
  _init_end_effector();
  base_xyz = {0.0, 0.0, 0.9};
  base_xyz_vel = {0.0, 0.0, 0.0};
  number_of_legs = 2;
  legs_connect_position = {{0.3822, 0.2353, 0.0}, {-0.3822, 0.2353, 0.0}};
  _init_robot();
  RobotQV1::_init_task();
  _init_share();
  flag_actuator_communication_time_out.assign(actuators.size(), value_of(FlagState::CLEAR));
  actuator_communication_check_count.assign(actuators.size(), 0.0);
  const FunctionResult revision = construct_revision();
  _init_joint_limits();
  // A revision may have changed its joints' directions, limits and ratios.
  describe_joints();
  return revision;
}

void RobotQV1::_init_joint_limits() {
  JointLimits limits = description_joint_limits("QV1", qv1_description_joints(false),
                                                static_cast<std::size_t>(kNumberOfJoints));
  description.effort_limit = std::move(limits.effort_nm);
  description.velocity_limit = std::move(limits.velocity_deg_s);
  description.torque_per_ampere.assign(qv1_torque_per_ampere().begin(),
                                       qv1_torque_per_ampere().end());
  description.inertia.assign(qv1_joint_inertia().begin(), qv1_joint_inertia().end());
}

FunctionResult RobotQV1::_init_joint() {
  require_actuators("a QV1 robot", kNumberOfJoints);
  std::vector<JointBuildRow> rows;
  for (const auto& row : qv1_joint_table()) {
    // The torque factor times the gear: the joint's effort from the actuator's.
    rows.push_back({row.direction, row.min_position_rad, row.max_position_rad, row.reduction_ratio,
                    row.torque_factor * row.reduction_ratio, row.position_kp, row.velocity_kp,
                    row.pd_kp, row.pd_kd});
  }
  build_joints(rows, 12);
  return FunctionResult::SUCCESS;
}

FunctionResult RobotQV1::_init_robot() {
  set_identity("QV1", velmora_qvx::predefine::RobotTypeQVX::QV1);
  return FunctionResult::SUCCESS;
}

FunctionResult RobotQV1::_init_task() {
  task_shortcuts["circle"] = TaskMenuQV1::TASK_STAND_CONTROL;
  install_tasks(Qv1TaskSet::BASE);
  task::qv1::install_qv1_base_tasks(*this);
  namespace set_home = task::qv1::zd_task_qv1_set_home;
  task_ticks.bind(TaskMenuRobotBase::TASK_SET_HOME, set_home::task_set_home_ticks(*this));
  set_home::add_task_set_home(*this, task_ticks);
  return FunctionResult::SUCCESS;
}

FunctionResult RobotQV1::_init_share() {
  clear_share();
  // Every key exists from the start: zeros until the first tick, the base where it starts.
  control_loop_update_share();
  return FunctionResult::SUCCESS;
}

FunctionResult RobotQV1::_prepare() {
  RobotTORVI::_prepare();
  return FunctionResult::SUCCESS;
}

FunctionResult RobotQV1::_ready_state() {
  set_task_command(TaskMenuQV1::TASK_STAND_CONTROL);
  return FunctionResult::SUCCESS;
}

FunctionResult RobotQV1::control_loop_set_control(const ControlRecord* control_dict) {
  if (!control_dict) return FunctionResult::SUCCESS;
  if (!control_record_usable(*control_dict)) return FunctionResult::FAIL;
  dispatch_control_record(*control_dict, parallel_joint_idx);
  return FunctionResult::SUCCESS;
}

}  // namespace velmora_qvx::robot::qv1
