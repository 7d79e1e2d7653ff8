#include "velmora_qvx/robot/humanoid29/humanoid29_robot.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/predefine/zd_robot_type.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv2.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qvmini1.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qvtiny1.hpp"
#include "velmora_qvx/task/qv2/zd_task_qv2_stand.hpp"
#include "velmora_qvx/task/qv2/zd_task_qv2_stand_pd.hpp"
#include "velmora_qvx/version.hpp"

namespace velmora_qvx::robot::humanoid29 {

using namespace velmora_core;
using predefine::RobotTypeQVX;
using task::menu::TaskMenuQV2;
using task::menu::TaskMenuQVMini1;
using task::menu::TaskMenuQVTiny1;

namespace {

// ---- Tables ---------------------------------------------------------------------------------

// direction (base, revision), limits (rad), reduction ratio, position kp, velocity kp, PD kp, kd.
// The revisions' directions differ from the base model's at joints 1, 4, 5, 6, 7, 8 and 10.
constexpr std::array<Joint29Row, kNumberOfJoints> kJoints{{
    {-1, -1, -2.617, 2.617, 43, 0.9971, 0.0445, 251.625, 14.72},     // 0 left hip pitch
    {+1, -1, -0.698, 1.622, 29, 1.0228, 0.0299, 362.5214, 10.0833},  // 1 left hip roll
    {+1, +1, -1.047, 1.57, 43, 1.0606, 0.2634, 200, 11},             // 2 left hip yaw
    {-1, -1, -0.087, 2.355, 43, 1.0606, 0.2634, 200, 11},            // 3 left knee pitch
    {-1, +1, -0.785, 0.785, 43, 0.5091, 0.0042, 10.9805, 0.5991},    // 4 left ankle roll
    {+1, -1, -0.436, 0.436, 30, 0.5091, 0.0042, 10.9805, 0.5991},    // 5 left ankle pitch
    {-1, +1, -2.617, 2.617, 43, 0.9971, 0.0445, 251.625, 14.72},     // 6 right hip pitch
    {+1, -1, -1.622, 0.698, 29, 1.0228, 0.0299, 362.5214, 10.0833},  // 7 right hip roll
    {-1, +1, -1.57, 1.047, 43, 1.0606, 0.2634, 200, 11},             // 8 right hip yaw
    {+1, +1, -0.087, 2.355, 43, 1.0606, 0.2634, 200, 11},            // 9 right knee pitch
    {+1, -1, -0.785, 0.785, 43, 0.5091, 0.0042, 10.9805, 0.5991},    // 10 right ankle roll
    {-1, -1, -0.436, 0.436, 30, 0.5091, 0.0042, 10.9805, 0.5991},    // 11 right ankle pitch
    {+1, +1, -1.003, 1.003, 80, 1.0228, 0.0299, 362.5214, 10.0833},  // 12 waist yaw
    {-1, -1, -1.57, 1.57, 80, 0.1, 0.005, 10.0, 1.0},                // 13 head yaw
    {-1, -1, -0.523, 0.698, 80, 0.1, 0.005, 10.0, 1.0},              // 14 head pitch
    {-1, -1, -2.966, 1.919, 80, 1.0016, 0.0037, 92.85, 2.575},       // 15 left shoulder pitch
    {-1, -1, -0.087, 2.791, 80, 1.0016, 0.0037, 92.85, 2.575},       // 16 left shoulder roll
    {+1, +1, -1.832, 1.832, 80, 1.0041, 0.0039, 112.06, 3.1},        // 17 left shoulder yaw
    {-1, -1, -1.919, 0.087, 80, 1.0041, 0.0039, 112.06, 3.1},        // 18 left elbow pitch
    {+1, +1, -1.832, 1.832, 80, 1.0041, 0.0039, 112.06, 3.1},        // 19 left wrist yaw
    {+1, +1, -0.611, 0.611, 80, 0.1, 0.005, 10.0, 1.0},              // 20 left wrist pitch
    {+1, +1, -0.959, 0.959, 80, 0.1, 0.005, 10.0, 1.0},              // 21 left wrist roll
    {+1, +1, -2.966, 1.919, 80, 1.0016, 0.0037, 92.85, 2.575},       // 22 right shoulder pitch
    {-1, -1, -2.791, 0.087, 80, 1.0016, 0.0037, 92.85, 2.575},       // 23 right shoulder roll
    {+1, +1, -1.832, 1.832, 80, 1.0041, 0.0039, 112.06, 3.1},        // 24 right shoulder yaw
    {+1, +1, -1.919, 0.087, 80, 1.0041, 0.0039, 112.06, 3.1},        // 25 right elbow pitch
    {+1, +1, -1.832, 1.832, 80, 1.0041, 0.0039, 112.06, 3.1},        // 26 right wrist yaw
    {+1, +1, -0.611, 0.611, 80, 0.1, 0.005, 10.0, 1.0},              // 27 right wrist pitch
    {+1, +1, -0.959, 0.959, 80, 0.1, 0.005, 10.0, 1.0},              // 28 right wrist roll
}};

using T = ActuatorZDVDRType;
// Waist and head sit at .90, .93 and .95.
constexpr std::array<Actuator29Row, kNumberOfJoints> kActuators{{
    {"192.168.137.70", T::VDR_TYPE_83P61K},  {"192.168.137.71", T::VDR_TYPE_45P3K},
    {"192.168.137.72", T::VDR_TYPE_62P7K},   {"192.168.137.73", T::VDR_TYPE_83P61K},
    {"192.168.137.74", T::VDR_TYPE_21P8K},   {"192.168.137.75", T::VDR_TYPE_62P7K},
    {"192.168.137.50", T::VDR_TYPE_83P61K},  {"192.168.137.51", T::VDR_TYPE_45P3K},
    {"192.168.137.52", T::VDR_TYPE_62P7K},   {"192.168.137.53", T::VDR_TYPE_83P61K},
    {"192.168.137.54", T::VDR_TYPE_21P8K},   {"192.168.137.55", T::VDR_TYPE_62P7K},
    {"192.168.137.90", T::VDR_TYPE_86M240Z}, {"192.168.137.93", T::VDR_TYPE_38D507Z},
    {"192.168.137.95", T::VDR_TYPE_38D507Z}, {"192.168.137.10", T::VDR_TYPE_86M240Z},
    {"192.168.137.11", T::VDR_TYPE_86M240Z}, {"192.168.137.12", T::VDR_TYPE_31M682Z},
    {"192.168.137.13", T::VDR_TYPE_31M682Z}, {"192.168.137.14", T::VDR_TYPE_38D507Z},
    {"192.168.137.15", T::VDR_TYPE_38D507Z}, {"192.168.137.16", T::VDR_TYPE_38D507Z},
    {"192.168.137.30", T::VDR_TYPE_86M240Z}, {"192.168.137.31", T::VDR_TYPE_86M240Z},
    {"192.168.137.32", T::VDR_TYPE_31M682Z}, {"192.168.137.33", T::VDR_TYPE_31M682Z},
    {"192.168.137.34", T::VDR_TYPE_38D507Z}, {"192.168.137.35", T::VDR_TYPE_38D507Z},
    {"192.168.137.36", T::VDR_TYPE_38D507Z},
}};

// The seven classes: names, type code, stand task, base model or revision, QV2 task set.
constexpr Humanoid29Variant kQV2{
    "RobotQV2", "QV2", RobotTypeQVX::QV2, TaskMenuQV2::TASK_STAND_CONTROL, false, true};
constexpr Humanoid29Variant kQV2T1{
    "RobotQV2T1", "QV2", RobotTypeQVX::QV2, TaskMenuQV2::TASK_STAND_CONTROL, true, true};
constexpr Humanoid29Variant kQV2T2{
    "RobotQV2T2", "QV2", RobotTypeQVX::QV2, TaskMenuQV2::TASK_STAND_CONTROL, true, true};
constexpr Humanoid29Variant kQVMini1{
    "RobotQVMini1", "QVMini1", RobotTypeQVX::QVMini1, TaskMenuQVMini1::TASK_STAND_CONTROL,
    false,          false};
constexpr Humanoid29Variant kQVMini1T1{"RobotQVMini1T1",
                                       "QVMini1",
                                       RobotTypeQVX::QVMini1,
                                       TaskMenuQVMini1::TASK_STAND_CONTROL,
                                       true,
                                       false};
constexpr Humanoid29Variant kQVTiny1{
    "RobotQVTiny1", "QVTiny1", RobotTypeQVX::QVTiny1, TaskMenuQVTiny1::TASK_STAND_CONTROL,
    false,          false};
constexpr Humanoid29Variant kQVTiny1T1{"RobotQVTiny1T1",
                                       "QVTiny1",
                                       RobotTypeQVX::QVTiny1,
                                       TaskMenuQVTiny1::TASK_STAND_CONTROL,
                                       true,
                                       false};
constexpr std::array<const Humanoid29Variant*, 7> kVariants{
    &kQV2, &kQV2T1, &kQV2T2, &kQVMini1, &kQVMini1T1, &kQVTiny1, &kQVTiny1T1};

}  // namespace

const std::array<Joint29Row, kNumberOfJoints>& joint29_table() { return kJoints; }
const std::array<Actuator29Row, kNumberOfJoints>& actuator29_table() { return kActuators; }

const Humanoid29Variant& variant_qv2() { return kQV2; }
const Humanoid29Variant& variant_qv2_t1() { return kQV2T1; }
const Humanoid29Variant& variant_qv2_t2() { return kQV2T2; }
const Humanoid29Variant& variant_qvmini1() { return kQVMini1; }
const Humanoid29Variant& variant_qvmini1_t1() { return kQVMini1T1; }
const Humanoid29Variant& variant_qvtiny1() { return kQVTiny1; }
const Humanoid29Variant& variant_qvtiny1_t1() { return kQVTiny1T1; }
std::span<const Humanoid29Variant* const> humanoid29_variants() { return kVariants; }

std::string humanoid29_description(const Humanoid29Variant& variant) {
  std::string_view name = variant.class_name;
  name.remove_prefix(std::string_view("Robot").size());
  return std::string(name);
}

const std::array<double, kNumberOfJoints>& humanoid29_joint_inertia() {
  // Legs and waist move the limbs beyond them; in the head and the wrists the rotor, seen
  // through the gear, outweighs the light link.
  static constexpr std::array<double, kNumberOfJoints> table{
      0.3,  0.3,  0.3,  0.3,  0.02, 0.02,         // left leg
      0.3,  0.3,  0.3,  0.3,  0.02, 0.02,         // right leg
      0.5,                                        // waist
      0.05, 0.05,                                 // head
      0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05,   // left arm
      0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05};  // right arm
  return table;
}

JointLimits humanoid29_joint_limits(const Humanoid29Variant& variant) {
  return description_joint_limits(humanoid29_description(variant), {},
                                  static_cast<std::size_t>(kNumberOfJoints));
}

// ---- Construction ---------------------------------------------------------------------------

Humanoid29Robot::Humanoid29Robot(const Humanoid29Variant& variant) : variant_(&variant) {}

FunctionResult Humanoid29Robot::construct() {
  velmora_qvx_version = std::string(velmora_qvx::version);
  _init_sensor();
  // Only the revisions turn their IMU's reading; the base models read it as it comes.
  if (variant_->revision) mount_simulated_imu(&imu_upright_mount_reading);
  _init_actuator();
  _init_joint();
  _init_link();
  _init_end_effector();
  base_xyz = {0.0, 0.0, 0.998};
  base_xyz_vel = {0.0, 0.0, 0.0};
  _init_robot();
  _init_task();
  _init_share();
  flag_actuator_communication_time_out.assign(actuators.size(), value_of(FlagState::CLEAR));
  actuator_communication_check_count.assign(actuators.size(), 0.0);
  // A revision runs its own task set after the base one (the same set on these robots: the
  // second registration of a task replaces the first, with a new model).
  if (variant_->revision) _init_task();
  return FunctionResult::SUCCESS;
}

FunctionResult Humanoid29Robot::_init_actuator() {
  // A revision's fixed table; the configuration's actuator lists are not read.
  if (variant_->revision) {
    use_actuator_table(kActuators);
    return FunctionResult::SUCCESS;
  }
  return HumanoidRobot::_init_actuator();
}

FunctionResult Humanoid29Robot::_init_joint() {
  require_actuators(variant_->class_name, kNumberOfJoints);
  // The joints are built once, from the variant's final table: a revision's directions are
  // taken before any joint exists, so no throw-away joints are ever built on these actuators.
  std::vector<JointBuildRow> rows;
  for (const auto& row : kJoints) {
    rows.push_back({variant_->revision ? row.t1_direction : row.direction, row.min_position_rad,
                    row.max_position_rad, row.reduction_ratio, 1.0, row.position_kp,
                    row.velocity_kp, row.pd_kp, row.pd_kd});
  }
  build_joints(rows, 12);
  // The actuators drive their joints directly (kinetic ratios of 1, one ampere per N·m).
  JointLimits limits = humanoid29_joint_limits(*variant_);
  description.effort_limit = std::move(limits.effort_nm);
  description.velocity_limit = std::move(limits.velocity_deg_s);
  description.inertia.assign(humanoid29_joint_inertia().begin(), humanoid29_joint_inertia().end());
  describe_joints();
  return FunctionResult::SUCCESS;
}

FunctionResult Humanoid29Robot::_init_robot() {
  set_identity(variant_->default_name, variant_->robot_type);
  return FunctionResult::SUCCESS;
}

FunctionResult Humanoid29Robot::_init_task() {
  if (!variant_->registers_stand_tasks) return FunctionResult::SUCCESS;
  task_shortcuts["circle"] = TaskMenuQV2::TASK_STAND_CONTROL;
  add_task_stand();
  add_task_stand_pd();
  return FunctionResult::SUCCESS;
}

FunctionResult Humanoid29Robot::add_task_stand() {
  namespace stand = task::qv2::zd_task_qv2_stand;
  task_ticks.bind(TaskMenuQV2::TASK_STAND_CONTROL,
                  task::TaskTicks{stand::task_stand_ticks(*this).tick, {}});
  stand::add_task_stand(*this, task_ticks);
  algorithm_stand_model =
      task::task_model<algorithm::StagedStandController>(*this, TaskMenuQV2::TASK_STAND_CONTROL);
  return FunctionResult::SUCCESS;
}

FunctionResult Humanoid29Robot::add_task_stand_pd() {
  namespace stand_pd = task::qv2::zd_task_qv2_stand_pd;
  task_ticks.bind(TaskMenuQV2::TASK_STAND_PD_CONTROL,
                  task::TaskTicks{stand_pd::task_stand_pd_ticks(*this).tick, {}});
  stand_pd::add_task_stand_pd(*this, task_ticks);
  algorithm_stand_pd_model =
      task::task_model<algorithm::StagedStandController>(*this, TaskMenuQV2::TASK_STAND_PD_CONTROL);
  return FunctionResult::SUCCESS;
}

// ---- Lifecycle ------------------------------------------------------------------------------

FunctionResult Humanoid29Robot::_prepare() {
  if (!variant_->revision) {
    // The framework's preparation reads the devices once and calls no hook, so this cannot
    // come back here.
    RobotTORVI::prepare();
    return FunctionResult::SUCCESS;
  }
  auto& log = Logger::instance();
  if (!calibrating_deploy_mode()) return FunctionResult::SUCCESS;
  // No absolute encoders: every home is zero.
  const std::vector<double> home(static_cast<std::size_t>(number_of_joint), 0.0);
  log.print_debug("joint_home_position = \n" + rounded(home, 1));
  for (std::size_t i = 0; i < joints.size() && i < home.size(); ++i) {
    if (joints[i]) joints[i]->home_position = home[i];
  }
  if (read_devices_twice(0.01) != FunctionResult::SUCCESS) {
    log.print_warning(
        "not every actuator answered the first readings: their joints read as before");
  }
  log.print_debug("joint_group_measured_position (before calibration) = \n" +
                  rounded(joint_group_measured_position, 1));
  flag_calibration = FlagState::SET;
  log.print_info("Finish joint home position calibration !");
  return FunctionResult::SUCCESS;
}

FunctionResult Humanoid29Robot::_ready_state() {
  set_task_command(variant_->stand_task);
  return FunctionResult::SUCCESS;
}

// ---- Per tick -------------------------------------------------------------------------------

Imu29Readings Humanoid29Robot::base_imu_transform(const Imu29Readings& raw) {
  return imu_upright_mount_transform(raw);
}

FunctionResult Humanoid29Robot::control_loop_update_state() {
  const FunctionResult read = HumanoidRobot::control_loop_update_state();
  if (!variant_->revision) return read;
  mount_first_imu(&Humanoid29Robot::base_imu_transform);
  // No base state estimator: the base is reported where it stands.
  base_xyz = {0.0, 0.0, 0.998};
  base_xyz_vel = {0.0, 0.0, 0.0};
  return read;
}

}  // namespace velmora_qvx::robot::humanoid29
