#include "velmora_qvx/robot/qv1/zd_robot_qv1.hpp"

#include <algorithm>
#include <mutex>
#include <numbers>

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/predefine/zd_robot_type.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_install.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_set_home.hpp"
#include "velmora_qvx/version.hpp"

namespace velmora_qvx::robot::qv1 {

using namespace velmora_core;

namespace {

double degrees(double radians) { return radians * 180.0 / std::numbers::pi; }

std::mutex& installer_mutex() {
  static std::mutex m;
  return m;
}
Qv1TaskInstaller& installer() {
  static Qv1TaskInstaller i;
  return i;
}

// Copies `from` into `to` entry by entry; both keep their size (the shorter one bounds it).
template <class From, class To>
void copy_into(const From& from, To& to) {
  std::copy_n(from.begin(), std::min(from.size(), to.size()), to.begin());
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
  return construct_revision();
}

FunctionResult RobotQV1::_init_sensor() {
  const auto params = gl_config().parameters();
  if (params.contains("sensor_usb_imu")) {
    sensor_usb_imus.clear();
    const auto usb = params.section("sensor_usb_imu").get("usb", std::vector<std::string>{});
    for (const auto& name : usb)
      sensor_usb_imus.push_back(std::make_shared<SensorUSBIMUHipnuc>(name));
  }
  number_of_sensor_usb_imu = static_cast<int>(sensor_usb_imus.size());
  const auto n = sensor_usb_imus.size();
  sensor_usb_imu_group_measured_quat.assign(4 * n, 0.0);
  sensor_usb_imu_group_measured_angle.assign(3 * n, 0.0);
  sensor_usb_imu_group_measured_angular_velocity.assign(3 * n, 0.0);
  sensor_usb_imu_group_measured_linear_acceleration.assign(3 * n, 0.0);
  return FunctionResult::SUCCESS;
}

FunctionResult RobotQV1::_init_actuator() {
  const auto params = gl_config().parameters();
  if (params.contains("actuator")) {
    const auto section = params.section("actuator");
    const auto ips = section.get("ip", std::vector<std::string>{});
    const YAML::Node types = section.raw("type");
    const bool typed = types && !types.IsNull();
    if (typed && (!types.IsSequence() || types.size() < ips.size())) {
      throw RobotConfigError("actuator.type must list a model for each of the " +
                             std::to_string(ips.size()) + " actuator.ip entries");
    }
    actuators.clear();
    for (std::size_t i = 0; i < ips.size(); ++i) {
      if (typed && !types[i].IsNull()) {
        actuators.push_back(std::make_shared<ActuatorZDVDR>(ips[i], types[i].as<std::string>()));
      } else {
        actuators.push_back(std::make_shared<ActuatorZDVDR>(ips[i]));
      }
    }
  }
  number_of_actuator = static_cast<int>(actuators.size());
  actuator_group = std::make_shared<ActuatorZDVDRGroup>(actuators, true);
  actuator_group_measured_position.assign(actuators.size(), 0.0);
  actuator_group_measured_velocity.assign(actuators.size(), 0.0);
  actuator_group_measured_kinetic.assign(actuators.size(), 0.0);
  actuator_group_measured_current.assign(actuators.size(), 0.0);
  return FunctionResult::SUCCESS;
}

FunctionResult RobotQV1::_init_joint() {
  if (actuators.size() < static_cast<std::size_t>(kNumberOfJoints)) {
    throw RobotConfigError(
        "a QV1 robot needs 32 actuators, one per joint; the configuration names " +
        std::to_string(actuators.size()));
  }
  const auto& table = qv1_joint_table();
  number_of_joint = kNumberOfJoints;
  joints_direction.clear();
  joint_home_position.assign(kNumberOfJoints, degrees(0.0));
  joint_min_position.clear();
  joint_max_position.clear();
  joint_reduction_ratio.clear();
  joint_kinematic_reduction_ratio.assign(kNumberOfJoints, 1);
  joint_kinetic_reduction_ratio.clear();
  joint_position_control_kp.clear();
  joint_velocity_control_kp.clear();
  joint_pd_control_kp.clear();
  joint_pd_control_kd.clear();
  for (const auto& row : table) {
    joints_direction.push_back(row.direction);
    joint_min_position.push_back(degrees(row.min_position_rad));
    joint_max_position.push_back(degrees(row.max_position_rad));
    joint_reduction_ratio.push_back(row.reduction_ratio);
    joint_kinetic_reduction_ratio.push_back(row.torque_factor * row.reduction_ratio);
    joint_position_control_kp.push_back(row.position_kp);
    joint_velocity_control_kp.push_back(row.velocity_kp);
    joint_pd_control_kp.push_back(row.pd_kp);
    joint_pd_control_kd.push_back(row.pd_kd);
  }
  joint_velocity_control_ki.assign(joint_velocity_control_kp.size(), 0.0);

  joints.clear();
  for (int i = 0; i < number_of_joint; ++i) {
    joints.push_back(std::make_shared<JointRotary>(
        actuators[i], joints_direction[i], joint_home_position[i], joint_min_position[i],
        joint_max_position[i], joint_kinematic_reduction_ratio[i],
        joint_kinetic_reduction_ratio[i]));
    joints.back()->reduction_ratio = joint_reduction_ratio[i];
  }
  for (int i = 0; i < number_of_joint; ++i) {
    joints[i]->set_target_position_control_kp(joint_position_control_kp[i]);
    joints[i]->set_target_velocity_control_kp(joint_velocity_control_kp[i]);
    joints[i]->set_target_velocity_control_ki(joint_velocity_control_ki[i]);
  }
  joint_group = std::make_shared<JointGroup>(joints, actuator_group);

  for (auto* a : {&joint_group_measured_position, &joint_group_measured_velocity,
                  &joint_group_measured_kinetic, &joint_group_measured_current,
                  &joint_urdf_group_measured_position, &joint_urdf_group_measured_velocity,
                  &joint_urdf_group_measured_kinetic}) {
    a->assign(kNumberOfJoints, 0.0);
  }
  indexes_of_lower_body_joints.clear();
  indexes_of_upper_body_joints.clear();
  for (int i = 0; i < 12; ++i) indexes_of_lower_body_joints.push_back(i);
  for (int i = 12; i < kNumberOfJoints; ++i) indexes_of_upper_body_joints.push_back(i);
  number_of_lower_body_joints = static_cast<int>(indexes_of_lower_body_joints.size());
  number_of_upper_body_joints = static_cast<int>(indexes_of_upper_body_joints.size());
  return FunctionResult::SUCCESS;
}

FunctionResult RobotQV1::_init_link() {
  number_of_link = 0;
  return FunctionResult::SUCCESS;
}

FunctionResult RobotQV1::_init_end_effector() {
  end_effectors.clear();
  number_of_end_effector = 0;
  end_effector_group = std::make_shared<EndEffectorBaseGroup>();
  end_effector_group_measured_position.clear();
  end_effector_group_measured_velocity.clear();
  end_effector_group_measured_kinetic.clear();
  return FunctionResult::SUCCESS;
}

FunctionResult RobotQV1::_init_robot() {
  const auto robot = gl_config().parameters().section("robot");
  robot_name = robot.get("name", "QV1");
  robot_mechanism_type = robot.get("mechanism", "");
  robot_type = velmora_qvx::predefine::RobotTypeQVX::QV1;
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
  // Every key exists from the start, zeros until the first tick.
  control_loop_update_share();
  return FunctionResult::SUCCESS;
}

FunctionResult RobotQV1::_init() {
  RobotTORVI::_init();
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

FunctionResult RobotQV1::control_loop_update_state() {
  // Devices first (actuators, joints, IMUs, end effectors, with the framework's communication
  // supervision), then the robot's arrays, in place: a tick allocates nothing.
  RobotTORVI::control_loop_update_state();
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
  joint_urdf_group_measured_position = joint_group_measured_position;
  joint_urdf_group_measured_velocity = joint_group_measured_velocity;
  joint_urdf_group_measured_kinetic = joint_group_measured_kinetic;
  for (std::size_t e = 0; e < end_effectors.size(); ++e) {
    const auto& ee = *end_effectors[e];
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

FunctionResult RobotQV1::control_loop_update_share() {
  copy_into(sensor_usb_imu_group_measured_quat, share_sensor_usb_imu_group_measured_quat);
  copy_into(sensor_usb_imu_group_measured_angle, share_sensor_usb_imu_group_measured_angle);
  copy_into(sensor_usb_imu_group_measured_angular_velocity,
            share_sensor_usb_imu_group_measured_angular_velocity);
  copy_into(sensor_usb_imu_group_measured_linear_acceleration,
            share_sensor_usb_imu_group_measured_linear_acceleration);
  copy_into(joint_urdf_group_measured_position, share_joint_urdf_group_measured_position);
  copy_into(joint_urdf_group_measured_velocity, share_joint_urdf_group_measured_velocity);
  copy_into(joint_urdf_group_measured_kinetic, share_joint_urdf_group_measured_kinetic);
  copy_into(joint_group_measured_current, share_joint_group_measured_current);
  copy_into(end_effector_group_measured_position, share_end_effector_group_measured_position);
  copy_into(end_effector_group_measured_velocity, share_end_effector_group_measured_velocity);
  copy_into(end_effector_group_measured_kinetic, share_end_effector_group_measured_kinetic);
  share_base_xyz = base_xyz;
  share_base_xyz_vel = base_xyz_vel;

  // Readers on other threads get the dictionary as a copy taken under the state lock, never
  // the arrays the loop is writing.
  publish_state("imu_quat", share_sensor_usb_imu_group_measured_quat);
  publish_state("imu_euler_angle", share_sensor_usb_imu_group_measured_angle);
  publish_state("imu_angular_velocity", share_sensor_usb_imu_group_measured_angular_velocity);
  publish_state("imu_acceleration", share_sensor_usb_imu_group_measured_linear_acceleration);
  publish_state("joint_position", share_joint_urdf_group_measured_position);
  publish_state("joint_velocity", share_joint_urdf_group_measured_velocity);
  publish_state("joint_effort", share_joint_urdf_group_measured_kinetic);
  publish_state("joint_current", share_joint_group_measured_current);
  publish_state("base_estimate_xyz", share_base_xyz);
  publish_state("base_estimate_xyz_vel", share_base_xyz_vel);
  return FunctionResult::SUCCESS;
}

FunctionResult RobotQV1::control_loop_set_control(const ControlRecord* control_dict) {
  if (!control_dict) return FunctionResult::SUCCESS;
  dispatch_control_record(*control_dict, parallel_joint_idx);
  return FunctionResult::SUCCESS;
}

}  // namespace velmora_qvx::robot::qv1
