/*
 * Drives a family of 29-joint humanoids from one class: constant tables and a variant record
 * supply what differs between models. construct() builds devices, joints, tasks and share arrays
 * in that order, because later steps take their sizes from earlier ones. In each tick,
 * control_loop_update_state() gathers device readings into flat arrays,
 * control_loop_update_share() copies and publishes them, and control_loop_set_control() checks a
 * command record before passing it to the joints. The variant's revision flag selects the joint
 * directions, the source of the actuator list, the preparation path, the IMU remapping and a
 * second dispatch of targets.
 */
#include "velmora_qvx/robot/qv2/humanoid29_robot.hpp"

#include <algorithm>
#include <chrono>
#include <numbers>
#include <thread>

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

namespace velmora_qvx::robot::qv2 {

using namespace velmora_core;
using predefine::RobotTypeQVX;
using task::menu::TaskMenuQV2;
using task::menu::TaskMenuQVMini1;
using task::menu::TaskMenuQVTiny1;

namespace {

double degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

// Copies `from` into `to` entry by entry; both keep their size (the shorter one bounds it).
template <class From, class To>
void copy_into(const From& from, To& to) {
  // Nothing is resized, so a tick allocates no memory here. When `from` is shorter, the tail of
  // `to` keeps its previous values, and an empty `from` changes nothing.
  std::copy_n(from.begin(), std::min(from.size(), to.size()), to.begin());
}

std::string rounded(std::span<const double> v, int decimals) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    // The argument order matters: the separator fills the first field, the value the second, and
    // `decimals` the precision nested inside the second.
    out += fmt::format("{}{:.{}f}", i ? " " : "", v[i], decimals);
  }
  return out + "]";
}

// Groups the modes whose target is a position. PD belongs here because its target is also taken
// from the record's position entries. The mode is compared as a plain int, the form in which the
// control record carries it.
bool position_like(int mode) {
  return mode == value_of(JointControlMode::POSITION) || mode == value_of(JointControlMode::PD) ||
         mode == value_of(JointControlMode::POSITION_PSEUDO_PD);
}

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
// A revision of the model above: the first flag turns on the revision's behaviour, the second
// keeps the QV2 stand tasks.
constexpr Humanoid29Variant kQV2T1{
    "RobotQV2T1", "QV2", RobotTypeQVX::QV2, TaskMenuQV2::TASK_STAND_CONTROL, true, true};
// Differs from the T1 entry in the class name alone, so both take the same branches throughout
// this code.
constexpr Humanoid29Variant kQV2T2{
    "RobotQV2T2", "QV2", RobotTypeQVX::QV2, TaskMenuQV2::TASK_STAND_CONTROL, true, true};
// The last flag is false, so _init_task() registers nothing for this model; its stand code is
// still what _ready_state() commands.
constexpr Humanoid29Variant kQVMini1{
    "RobotQVMini1", "QVMini1", RobotTypeQVX::QVMini1, TaskMenuQVMini1::TASK_STAND_CONTROL,
    false,          false};
// Revision behaviour without the QV2 task set: it takes the fixed actuator table and the second
// direction column, while _init_task() returns early on both of its calls.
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
// Holds addresses of the constants above rather than copies, so an entry found here is the same
// object that the matching variant_...() function returns.
constexpr std::array<const Humanoid29Variant*, 7> kVariants{
    &kQV2, &kQV2T1, &kQV2T2, &kQVMini1, &kQVMini1T1, &kQVTiny1, &kQVTiny1T1};

}  // namespace

// The tables and variants are constants with static storage, so the references and the span
// returned by these functions stay valid for the life of the program.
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

// ---- Construction ---------------------------------------------------------------------------

Humanoid29Robot::Humanoid29Robot(const Humanoid29Variant& variant)
    : sleep([](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }),
      variant_(&variant) {}

// The constructor merely stores the variant's address and a sleep function; the building happens
// here and must precede any tick. The order is binding: joints are created on the actuators, and
// _init_share() copies the sizes of the sensor, joint and end effector arrays. A configuration
// error thrown by a step leaves the later steps undone.
FunctionResult Humanoid29Robot::construct() {
  velmora_qvx_version = std::string(velmora_qvx::version);
  _init_sensor();
  _init_actuator();
  _init_joint();
  _init_link();
  _init_end_effector();
  // A fixed starting pose. On a revision, control_loop_update_state() writes the same values again
  // in each tick.
  base_xyz = {0.0, 0.0, 0.998};
  base_xyz_vel = {0.0, 0.0, 0.0};
  _init_robot();
  _init_task();
  _init_share();
  // One entry per actuator, not per joint: a base model's configuration may name more than 29
  // actuators, so the size has to come from the list built above.
  flag_actuator_communication_time_out.assign(actuators.size(), value_of(FlagState::CLEAR));
  actuator_communication_check_count.assign(actuators.size(), 0.0);
  // A revision runs its own task set after the base one (the same set on these robots: the
  // second registration of a task replaces the first, with a new model).
  if (variant_->revision) _init_task();
  return FunctionResult::SUCCESS;
}

// Builds the IMU list from the configuration and sizes the flat reading arrays to match. Without a
// sensor_usb_imu section the present list is kept; with a section that has no usb entry the list
// becomes empty, and so do the arrays.
FunctionResult Humanoid29Robot::_init_sensor() {
  const auto params = gl_config().parameters();
  if (params.contains("sensor_usb_imu")) {
    // Clearing first keeps a repeated call from appending the same devices again.
    sensor_usb_imus.clear();
    const auto usb = params.section("sensor_usb_imu").get("usb", std::vector<std::string>{});
    for (const auto& name : usb)
      sensor_usb_imus.push_back(std::make_shared<SensorUSBIMUHipnuc>(name));
  }
  number_of_sensor_usb_imu = static_cast<int>(sensor_usb_imus.size());
  const auto n = sensor_usb_imus.size();
  // IMU k owns the four entries from 4k here and the three entries from 3k in the other arrays.
  // Two IMUs therefore need 8 and 6 entries, and update_base_state() relies on this layout.
  sensor_usb_imu_group_measured_quat.assign(4 * n, 0.0);
  sensor_usb_imu_group_measured_angle.assign(3 * n, 0.0);
  sensor_usb_imu_group_measured_angular_velocity.assign(3 * n, 0.0);
  sensor_usb_imu_group_measured_linear_acceleration.assign(3 * n, 0.0);
  return FunctionResult::SUCCESS;
}

// Fills the actuator list from the fixed table for a revision and from the configuration for a
// base model, then sizes the per-actuator arrays. The list order is the joint order, since
// _init_joint() pairs joint i with actuator i.
FunctionResult Humanoid29Robot::_init_actuator() {
  if (variant_->revision) {
    // The revisions' fixed table; the configuration's actuator lists are not read.
    actuators.clear();
    // Row 0 becomes the actuator of joint 0, and so on; reordering the table would move the wrong
    // joints.
    for (const auto& row : kActuators) {
      actuators.push_back(std::make_shared<ActuatorZDVDR>(std::string(row.ip), row.type));
    }
  } else {
    const auto params = gl_config().parameters();
    if (params.contains("actuator")) {
      const auto section = params.section("actuator");
      const auto ips = section.get("ip", std::vector<std::string>{});
      // Taken as a raw node because the type list is optional and single entries may be null,
      // which a plain list of strings could not express.
      const YAML::Node types = section.raw("type");
      const bool typed = types && !types.IsNull();
      // Checked before the old list is cleared, so a bad configuration throws with the actuators
      // still as they were. 29 addresses with 28 types are refused; 30 types pass and the last one
      // is ignored.
      if (typed && (!types.IsSequence() || types.size() < ips.size())) {
        throw Robot29ConfigError("actuator.type must list a model for each of the " +
                                 std::to_string(ips.size()) + " actuator.ip entries");
      }
      actuators.clear();
      for (std::size_t i = 0; i < ips.size(); ++i) {
        if (typed && !types[i].IsNull()) {
          actuators.push_back(std::make_shared<ActuatorZDVDR>(ips[i], types[i].as<std::string>()));
        } else {
          // No type list, or a null entry in it: the actuator is created from its address alone.
          actuators.push_back(std::make_shared<ActuatorZDVDR>(ips[i]));
        }
      }
    }
  }
  number_of_actuator = static_cast<int>(actuators.size());
  // Built once the list is complete, because _init_joint() hands this group on to the joint group.
  actuator_group = std::make_shared<ActuatorZDVDRGroup>(actuators, true);
  actuator_group_measured_position.assign(actuators.size(), 0.0);
  actuator_group_measured_velocity.assign(actuators.size(), 0.0);
  actuator_group_measured_kinetic.assign(actuators.size(), 0.0);
  actuator_group_measured_current.assign(actuators.size(), 0.0);
  return FunctionResult::SUCCESS;
}

// Turns the constant table into per-joint arrays, then builds the joints from those arrays and
// groups them. It needs the finished actuator list and throws before changing anything when that
// list is too short.
FunctionResult Humanoid29Robot::_init_joint() {
  // More than 29 actuators are accepted: the first 29 get joints, and the rest are still read into
  // the actuator arrays. Fewer would make the indexing in the joint loop run past the end of the
  // list.
  if (actuators.size() < static_cast<std::size_t>(kNumberOfJoints)) {
    throw Robot29ConfigError(
        fmt::format("{} needs 29 actuators, one per joint; the configuration names {}",
                    variant_->class_name, actuators.size()));
  }
  // The joints are built once, from the variant's final table: a revision's directions are
  // taken before any joint exists, so no throw-away joints are ever built on these actuators.
  number_of_joint = kNumberOfJoints;
  joints_direction.clear();
  joint_home_position.assign(kNumberOfJoints, degrees(0.0));
  joint_min_position.clear();
  joint_max_position.clear();
  joint_reduction_ratio.clear();
  // The joints are constructed with kinematic and kinetic ratios of 1; the table's gear ratio is
  // set on each joint separately after construction.
  joint_kinematic_reduction_ratio.assign(kNumberOfJoints, 1);
  joint_kinetic_reduction_ratio.assign(kNumberOfJoints, 1);
  joint_position_control_kp.clear();
  joint_velocity_control_kp.clear();
  joint_pd_control_kp.clear();
  joint_pd_control_kd.clear();
  for (const auto& row : kJoints) {
    // Joint 1, for example, turns with +1 on a base model and with -1 on a revision, while joint 0
    // has -1 on both. Swapping the columns would reverse joints.
    joints_direction.push_back(variant_->revision ? row.t1_direction : row.direction);
    // Limits are converted here, once: joint 2 with -1.047 to 1.57 rad gets about -59.99 to 89.95
    // degrees.
    joint_min_position.push_back(degrees(row.min_position_rad));
    joint_max_position.push_back(degrees(row.max_position_rad));
    joint_reduction_ratio.push_back(row.reduction_ratio);
    joint_position_control_kp.push_back(row.position_kp);
    joint_velocity_control_kp.push_back(row.velocity_kp);
    joint_pd_control_kp.push_back(row.pd_kp);
    joint_pd_control_kd.push_back(row.pd_kd);
  }
  // The table has no integral gain, so the velocity loops get zero; the size follows the kp list
  // so that the two can be indexed together.
  joint_velocity_control_ki.assign(joint_velocity_control_kp.size(), 0.0);

  joints.clear();
  for (int i = 0; i < number_of_joint; ++i) {
    joints.push_back(std::make_shared<JointRotary>(
        actuators[i], joints_direction[i], joint_home_position[i], joint_min_position[i],
        joint_max_position[i], joint_kinematic_reduction_ratio[i],
        joint_kinetic_reduction_ratio[i]));
    // Set from outside because the constructor call above does not include this ratio.
    joints.back()->reduction_ratio = joint_reduction_ratio[i];
  }
  // Hands the position and velocity gains to the joints. The PD gains are not passed on here; they
  // remain in the robot's arrays.
  for (int i = 0; i < number_of_joint; ++i) {
    joints[i]->set_target_position_control_kp(joint_position_control_kp[i]);
    joints[i]->set_target_velocity_control_kp(joint_velocity_control_kp[i]);
    joints[i]->set_target_velocity_control_ki(joint_velocity_control_ki[i]);
  }
  // Ties the joints to the same actuator group that uploads the readings, which is why
  // _init_actuator() must have run.
  joint_group = std::make_shared<JointGroup>(joints, actuator_group);

  // Sizes the joint reading arrays once; later code writes into them in place and counts on 29
  // entries. The list holds pointers so that the members themselves are changed.
  for (auto* a : {&joint_group_measured_position, &joint_group_measured_velocity,
                  &joint_group_measured_kinetic, &joint_group_measured_current,
                  &joint_urdf_group_measured_position, &joint_urdf_group_measured_velocity,
                  &joint_urdf_group_measured_kinetic}) {
    a->assign(kNumberOfJoints, 0.0);
  }
  indexes_of_lower_body_joints.clear();
  indexes_of_upper_body_joints.clear();
  // Joints 0 to 11 are the two legs. The waist counts as upper body, which gives 12 lower and 17
  // upper joints.
  for (int i = 0; i < 12; ++i) indexes_of_lower_body_joints.push_back(i);
  for (int i = 12; i < kNumberOfJoints; ++i) indexes_of_upper_body_joints.push_back(i);
  number_of_lower_body_joints = static_cast<int>(indexes_of_lower_body_joints.size());
  number_of_upper_body_joints = static_cast<int>(indexes_of_upper_body_joints.size());
  return FunctionResult::SUCCESS;
}

FunctionResult Humanoid29Robot::_init_link() {
  number_of_link = 0;
  return FunctionResult::SUCCESS;
}

// These robots start with no end effectors, so the arrays are emptied, their share copies get size
// zero, and the end effector loop in update_base_state() has nothing to do.
FunctionResult Humanoid29Robot::_init_end_effector() {
  end_effectors.clear();
  number_of_end_effector = 0;
  end_effector_group = std::make_shared<EndEffectorBaseGroup>();
  end_effector_group_measured_position.clear();
  end_effector_group_measured_velocity.clear();
  end_effector_group_measured_kinetic.clear();
  return FunctionResult::SUCCESS;
}

FunctionResult Humanoid29Robot::_init_robot() {
  const auto robot = gl_config().parameters().section("robot");
  // The configured name wins over the variant's default name. The type below comes from the
  // variant alone, so renaming a robot does not change its type.
  robot_name = robot.get("name", std::string(variant_->default_name));
  robot_mechanism_type = robot.get("mechanism", "");
  robot_type = variant_->robot_type;
  return FunctionResult::SUCCESS;
}

// Registers the stand tasks for variants that carry the QV2 set and succeeds without doing
// anything for the others. construct() calls it twice on a revision, so whatever is added here
// must tolerate being registered again.
FunctionResult Humanoid29Robot::_init_task() {
  if (!variant_->registers_stand_tasks) return FunctionResult::SUCCESS;
  task_shortcuts["circle"] = TaskMenuQV2::TASK_STAND_CONTROL;
  add_task_stand();
  add_task_stand_pd();
  return FunctionResult::SUCCESS;
}

FunctionResult Humanoid29Robot::add_task_stand() {
  namespace stand = task::qv2::zd_task_qv2_stand;
  // The tick function is bound first, because the registration call below receives task_ticks.
  task_ticks.bind(TaskMenuQV2::TASK_STAND_CONTROL,
                  task::TaskTicks{stand::task_stand_ticks(*this).tick, {}});
  stand::add_task_stand(*this, task_ticks);
  // Fetched after registration, since that is when the model exists. On a revision's second pass
  // this also moves the member from the replaced model to the new one.
  algorithm_stand_model =
      task::task_model<algorithm::StagedStandController>(*this, TaskMenuQV2::TASK_STAND_CONTROL);
  return FunctionResult::SUCCESS;
}

// Follows the same sequence as add_task_stand() for the PD variant of the task: bind the tick,
// register, then fetch the model.
FunctionResult Humanoid29Robot::add_task_stand_pd() {
  namespace stand_pd = task::qv2::zd_task_qv2_stand_pd;
  task_ticks.bind(TaskMenuQV2::TASK_STAND_PD_CONTROL,
                  task::TaskTicks{stand_pd::task_stand_pd_ticks(*this).tick, {}});
  stand_pd::add_task_stand_pd(*this, task_ticks);
  algorithm_stand_pd_model =
      task::task_model<algorithm::StagedStandController>(*this, TaskMenuQV2::TASK_STAND_PD_CONTROL);
  return FunctionResult::SUCCESS;
}

// Gives each share array the size of its measured counterpart. This must come after the sensors,
// joints and end effectors are set up: copy_into() never resizes, so an array made too short here
// would stay short and lose entries in each tick.
FunctionResult Humanoid29Robot::_init_share() {
  const auto zeros_like = [](const std::vector<double>& v) {
    return std::vector<double>(v.size(), 0.0);
  };
  share_sensor_usb_imu_group_measured_quat = zeros_like(sensor_usb_imu_group_measured_quat);
  share_sensor_usb_imu_group_measured_angle = zeros_like(sensor_usb_imu_group_measured_angle);
  share_sensor_usb_imu_group_measured_angular_velocity =
      zeros_like(sensor_usb_imu_group_measured_angular_velocity);
  share_sensor_usb_imu_group_measured_linear_acceleration =
      zeros_like(sensor_usb_imu_group_measured_linear_acceleration);
  share_joint_urdf_group_measured_position = zeros_like(joint_urdf_group_measured_position);
  share_joint_urdf_group_measured_velocity = zeros_like(joint_urdf_group_measured_velocity);
  share_joint_urdf_group_measured_kinetic = zeros_like(joint_urdf_group_measured_kinetic);
  share_joint_group_measured_current = zeros_like(joint_group_measured_current);
  share_end_effector_group_measured_position = zeros_like(end_effector_group_measured_position);
  share_end_effector_group_measured_velocity = zeros_like(end_effector_group_measured_velocity);
  share_end_effector_group_measured_kinetic = zeros_like(end_effector_group_measured_kinetic);
  share_base_xyz = {};
  share_base_xyz_vel = {};
  // Publish the zeros, so that every key of the state exists before the first tick.
  publish_share();
  return FunctionResult::SUCCESS;
}

// ---- Lifecycle ------------------------------------------------------------------------------

FunctionResult Humanoid29Robot::_init() {
  RobotTORVI::_init();
  return FunctionResult::SUCCESS;
}

// A base model leaves preparation to the framework. A revision sets its homes to zero, takes two
// rounds of readings and then marks the calibration as done.
FunctionResult Humanoid29Robot::_prepare() {
  if (!variant_->revision) {
    // The framework's preparation reads the devices once and calls no hook, so this cannot
    // come back here.
    RobotTORVI::prepare();
    return FunctionResult::SUCCESS;
  }
  auto& log = Logger::instance();
  // An unknown deploy mode ends the preparation with a warning and SUCCESS, before any home is set
  // or device is read, and flag_calibration keeps its earlier value.
  if (deploy_mode != DeployMode::DEFAULT && deploy_mode != DeployMode::DEVELOPER_MODE &&
      deploy_mode != DeployMode::SDK_MODE) {
    log.print_warning("Unknown deploy mode: " + to_string(deploy_mode));
    return FunctionResult::SUCCESS;
  }
  // No absolute encoders: every home is zero.
  const std::vector<double> home(static_cast<std::size_t>(number_of_joint), 0.0);
  log.print_debug("joint_home_position = \n" + rounded(home, 1));
  // The homes are written before the readings are taken. Empty joint slots are skipped.
  for (std::size_t i = 0; i < joints.size() && i < home.size(); ++i) {
    if (joints[i]) joints[i]->home_position = home[i];
  }
  read_devices_twice();
  log.print_debug("joint_group_measured_position (before calibration) = \n" +
                  rounded(joint_group_measured_position, 1));
  // Set after both rounds, so a reader that sees the flag can expect the joint arrays to have been
  // filled.
  flag_calibration = FlagState::SET;
  log.print_info("Finish joint home position calibration !");
  return FunctionResult::SUCCESS;
}

// Runs two rounds of actuator upload followed by joint update, then copies the joints' values into
// the robot's arrays. The arrays must already have their size from _init_joint(), as the final
// loop indexes them by joint.
void Humanoid29Robot::read_devices_twice() {
  // A round waits longer than a tick's budget: these are the first readings.
  constexpr double kRoundTimeout = 0.1;
  // The result of this first round is not looked at; the second round decides whether a warning is
  // given.
  actuator_group->upload(kRoundTimeout);
  // `sleep` takes seconds, so each pause lasts 10 ms and the three together add about 30 ms. It is
  // a member set in the constructor, which lets a caller put another function in its place.
  sleep(0.01);
  joint_group->update();
  sleep(0.01);
  const FunctionResult second = actuator_group->upload(kRoundTimeout);
  sleep(0.01);
  joint_group->update();
  // A missing answer is reported but does not stop the preparation; the copy below still runs with
  // whatever the joints hold.
  if (second != FunctionResult::SUCCESS) {
    Logger::instance().print_warning(
        "not every actuator answered the first readings: their joints read as before");
  }
  for (std::size_t i = 0; i < joints.size(); ++i) {
    joint_group_measured_position[i] = joints[i]->measured_position;
    joint_group_measured_velocity[i] = joints[i]->measured_velocity;
    joint_group_measured_kinetic[i] = joints[i]->measured_kinetic;
    joint_group_measured_current[i] = joints[i]->measured_current;
  }
}

// The code comes from the variant because each model family takes its stand task from its own
// menu.
FunctionResult Humanoid29Robot::_ready_state() {
  set_task_command(variant_->stand_task);
  return FunctionResult::SUCCESS;
}

// ---- Per tick -------------------------------------------------------------------------------

Imu29Readings Humanoid29Robot::base_imu_transform(const Imu29Readings& raw) {
  // Reorders and negates the entries without scaling them, so the quaternion keeps its length.
  // (0.1, 0.2, 0.3, 0.9) becomes (-0.9, -0.3, 0.1, -0.2).
  const auto& q = raw.quat;
  // The first angle is mirrored about a half turn, with the sign choosing the side so that inputs
  // within ±180 stay within that range: 170 gives 10, -170 gives -10, and exactly 0 gives -180.
  const auto& e = raw.angle;
  const auto& w = raw.angular_velocity;
  // A raw reading of (0, 0, 1) becomes 9.81 in the third entry; the first two axes swap places as
  // they do for the angular velocity.
  const auto& a = raw.linear_acceleration;
  // The remapped acceleration (-a1, -a0, -a2) times -9.81: the net factor is +9.81.
  return {{-q[3], -q[2], q[0], -q[1]},
          {e[0] > 0 ? 180 - e[0] : -180 - e[0], e[1], e[2]},
          {-w[1], -w[0], -w[2]},
          {-a[1] * -9.81, -a[0] * -9.81, -a[2] * -9.81}};
}

// The part of the state update shared by base models and revisions. It leaves the IMU values as
// the devices report them; the remapping is added by control_loop_update_state().
FunctionResult Humanoid29Robot::update_base_state() {
  // Devices first (actuators, joints, IMUs, end effectors, with the framework's communication
  // supervision), then the robot's arrays, in place.
  RobotTORVI::control_loop_update_state();
  // Fresh raw values overwrite the previous tick's entries, including those a revision has
  // remapped. Without this copy the remapping would be applied again to its own result.
  for (std::size_t k = 0; k < sensor_usb_imus.size(); ++k) {
    const auto& imu = *sensor_usb_imus[k];
    std::copy(imu.measured_quat.begin(), imu.measured_quat.end(),
              sensor_usb_imu_group_measured_quat.begin() + 4 * k);
    std::copy(imu.measured_angle.begin(), imu.measured_angle.end(),
              sensor_usb_imu_group_measured_angle.begin() + 3 * k);
    std::copy(imu.measured_angular_velocity.begin(), imu.measured_angular_velocity.end(),
              sensor_usb_imu_group_measured_angular_velocity.begin() + 3 * k);
    std::copy(imu.measured_acceleration.begin(), imu.measured_acceleration.end(),
              sensor_usb_imu_group_measured_linear_acceleration.begin() + 3 * k);
  }
  // Bounded by both sizes, so a list and an array that differ in length are read just as far as
  // they match.
  for (std::size_t i = 0; i < actuators.size() && i < actuator_group_measured_position.size();
       ++i) {
    const auto& a = *actuators[i];
    actuator_group_measured_position[i] = a.measured_position;
    actuator_group_measured_velocity[i] = a.measured_velocity;
    actuator_group_measured_kinetic[i] = a.measured_kinetic;
    actuator_group_measured_current[i] = a.measured_current;
  }
  for (std::size_t i = 0; i < joints.size() && i < joint_group_measured_position.size(); ++i) {
    const auto& j = *joints[i];
    joint_group_measured_position[i] = j.measured_position;
    joint_group_measured_velocity[i] = j.measured_velocity;
    joint_group_measured_kinetic[i] = j.measured_kinetic;
    joint_group_measured_current[i] = j.measured_current;
  }
  // The URDF arrays receive the same values in the same order, with no conversion. Current has no
  // URDF counterpart and is shared from the joint array directly.
  copy_into(joint_group_measured_position, joint_urdf_group_measured_position);
  copy_into(joint_group_measured_velocity, joint_urdf_group_measured_velocity);
  copy_into(joint_group_measured_kinetic, joint_urdf_group_measured_kinetic);
  for (std::size_t e = 0; e < end_effectors.size(); ++e) {
    const auto& ee = *end_effectors[e];
    // Each end effector takes six entries, so a second one needs arrays of at least 12. The
    // position array is the one tested, which means the velocity and kinetic arrays must be kept
    // at the same size.
    if (end_effector_group_measured_position.size() < 6 * (e + 1)) break;
    std::copy(ee.measured_position.begin(), ee.measured_position.end(),
              end_effector_group_measured_position.begin() + 6 * e);
    std::copy(ee.measured_velocity.begin(), ee.measured_velocity.end(),
              end_effector_group_measured_velocity.begin() + 6 * e);
    std::copy(ee.measured_kinetic.begin(), ee.measured_kinetic.end(),
              end_effector_group_measured_kinetic.begin() + 6 * e);
  }
  return FunctionResult::SUCCESS;
}

FunctionResult Humanoid29Robot::control_loop_update_state() {
  update_base_state();
  // Base models stop here, with raw IMU values and base_xyz left untouched.
  if (!variant_->revision) return FunctionResult::SUCCESS;
  if (number_of_sensor_usb_imu > 0) {
    auto& q = sensor_usb_imu_group_measured_quat;
    auto& a = sensor_usb_imu_group_measured_angle;
    auto& w = sensor_usb_imu_group_measured_angular_velocity;
    auto& f = sensor_usb_imu_group_measured_linear_acceleration;
    // The readings are copied into a temporary first, so writing the result back over the same
    // arrays cannot disturb the input. This concerns the first IMU; the entries of further ones,
    // from index 4 or 3 onwards, stay raw.
    const Imu29Readings m = base_imu_transform(
        {{q[0], q[1], q[2], q[3]}, {a[0], a[1], a[2]}, {w[0], w[1], w[2]}, {f[0], f[1], f[2]}});
    std::copy(m.quat.begin(), m.quat.end(), q.begin());
    std::copy(m.angle.begin(), m.angle.end(), a.begin());
    std::copy(m.angular_velocity.begin(), m.angular_velocity.end(), w.begin());
    std::copy(m.linear_acceleration.begin(), m.linear_acceleration.end(), f.begin());
  } else if (!imu_warned_) {
    // Nothing to turn: the IMU state stays empty rather than read past its end.
    imu_warned_ = true;
    // The flag set above limits this message to one per robot object instead of one per tick.
    Logger::instance().print_warning("no IMU configured (sensor_usb_imu.usb): IMU state is empty");
  }
  // No base state estimator: the base is reported where it stands.
  base_xyz = {0.0, 0.0, 0.998};
  base_xyz_vel = {0.0, 0.0, 0.0};
  return FunctionResult::SUCCESS;
}

// Copies the measured arrays into the share arrays and then publishes those. Called after
// control_loop_update_state(), it passes on that tick's readings; called before, the previous
// ones.
FunctionResult Humanoid29Robot::control_loop_update_share() {
  copy_into(sensor_usb_imu_group_measured_quat, share_sensor_usb_imu_group_measured_quat);
  copy_into(sensor_usb_imu_group_measured_angle, share_sensor_usb_imu_group_measured_angle);
  copy_into(sensor_usb_imu_group_measured_angular_velocity,
            share_sensor_usb_imu_group_measured_angular_velocity);
  copy_into(sensor_usb_imu_group_measured_linear_acceleration,
            share_sensor_usb_imu_group_measured_linear_acceleration);
  copy_into(joint_urdf_group_measured_position, share_joint_urdf_group_measured_position);
  copy_into(joint_urdf_group_measured_velocity, share_joint_urdf_group_measured_velocity);
  copy_into(joint_urdf_group_measured_kinetic, share_joint_urdf_group_measured_kinetic);
  // Taken from the joint array, while position, velocity and kinetic values above come from the
  // URDF arrays.
  copy_into(joint_group_measured_current, share_joint_group_measured_current);
  copy_into(end_effector_group_measured_position, share_end_effector_group_measured_position);
  copy_into(end_effector_group_measured_velocity, share_end_effector_group_measured_velocity);
  copy_into(end_effector_group_measured_kinetic, share_end_effector_group_measured_kinetic);
  share_base_xyz = base_xyz;
  share_base_xyz_vel = base_xyz_vel;
  // Must stay last: publishing earlier would send out a mixture of this tick's values and older
  // ones.
  publish_share();
  return FunctionResult::SUCCESS;
}

void Humanoid29Robot::publish_share() {
  // Readers on other threads get the dictionary as a copy taken under the state lock, never
  // the arrays the loop is writing.
  publish_state("imu_quat", share_sensor_usb_imu_group_measured_quat);
  // These keys are the names readers look up, so they have to stay the same in _init_share()'s
  // first publication and in each tick; both go through this method.
  publish_state("imu_euler_angle", share_sensor_usb_imu_group_measured_angle);
  publish_state("imu_angular_velocity", share_sensor_usb_imu_group_measured_angular_velocity);
  publish_state("imu_acceleration", share_sensor_usb_imu_group_measured_linear_acceleration);
  publish_state("joint_position", share_joint_urdf_group_measured_position);
  publish_state("joint_velocity", share_joint_urdf_group_measured_velocity);
  // The kinetic values appear under the name joint_effort. The end effector share arrays are not
  // published here.
  publish_state("joint_effort", share_joint_urdf_group_measured_kinetic);
  publish_state("joint_current", share_joint_group_measured_current);
  publish_state("base_estimate_xyz", share_base_xyz);
  publish_state("base_estimate_xyz_vel", share_base_xyz_vel);
}

// Accepts a whole record or none of it: a missing record is a success with nothing commanded, and
// a faulty one returns FAIL with the joints untouched.
FunctionResult Humanoid29Robot::control_loop_set_control(const ControlRecord* control_dict) {
  if (!control_dict) return FunctionResult::SUCCESS;
  // The whole record is checked before any joint or the work space is touched: a record short
  // by one entry must not leave the joints before it commanded and the rest stale.
  std::string fault = control_dict->check(joints.size());
  if (!fault.empty()) {
    // A repeated fault is logged once, not in each tick. The sequence A, A, B logs A and B; the
    // stored text is replaced after printing because the move empties `fault`.
    if (fault != last_record_fault_) {
      Logger::instance().print_error("control_loop_set_control() record refused:", fault);
      last_record_fault_ = std::move(fault);
    }
    return FunctionResult::FAIL;
  }
  // Forgetting the fault after a good record means that the same fault is logged again if it
  // returns later.
  last_record_fault_.clear();
  dispatch_control_record(*control_dict);
  // Runs after the normal dispatch, so on a revision these targets are the last ones the joints
  // receive in this call.
  if (variant_->revision) dispatch_second_pass(*control_dict);
  return FunctionResult::SUCCESS;
}

void Humanoid29Robot::dispatch_second_pass(const ControlRecord& r) {
  // Each joint's target once more, by the same mode: position modes their position, velocity
  // its velocity, torque its effort; current and unknown modes nothing.
  for (std::size_t i = 0; i < joints.size(); ++i) {
    // Indexing by joint needs no further bounds test, because check() has already compared the
    // record with the number of joints.
    const int mode = r.control_mode[i];
    if (position_like(mode)) {
      joints[i]->set_target_position(r.position[i]);
    } else if (mode == value_of(JointControlMode::VELOCITY)) {
      joints[i]->set_target_velocity(r.velocity[i]);
    } else if (mode == value_of(JointControlMode::KINETIC)) {
      joints[i]->set_target_effort(r.effort[i]);
    }
  }
}

}  // namespace velmora_qvx::robot::qv2
