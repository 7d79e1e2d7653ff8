// What every humanoid of the family has in common, whatever its joint count: the joint table
// arrays, the measured arrays refreshed in place every tick, the published copies and the state
// dictionary, the devices built from the configuration, the joints built from a table, the
// first readings of the home calibration and the IMU mounting of the upright-mounted IMU.
//
// The families (the QV1 robot and its revisions, the 29-joint robots) derive from it and keep
// their own construction order, tables, tasks, calibration and control dispatch; they call the
// steps here for the parts that are the same. Degrees, degrees per second, N·m and A throughout.
#pragma once

#include <array>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_core/robot_torvi.hpp"
#include "velmora_qvx/task/task_registration.hpp"

namespace velmora_qvx::robot {

using velmora_core::FunctionResult;

// A configuration a robot cannot be built from.
class RobotConfigError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// One actuator of a fixed address table.
struct ActuatorRow {
  std::string_view ip;
  velmora_core::ActuatorZDVDRType type;
};

// One IMU reading: quaternion (x, y, z, w), Euler angles in degrees, angular velocity, linear
// acceleration.
struct ImuReadings {
  std::array<double, 4> quat;
  std::array<double, 3> angle;
  std::array<double, 3> angular_velocity;
  std::array<double, 3> linear_acceleration;
};

// The first IMU's reading in the robot's base frame for the mounting the QV1 T1 revisions and
// the 29-joint revisions share; the acceleration comes out in m/s² (the remapped (-a1, -a0, -a2)
// times -9.81).
ImuReadings imu_upright_mount_transform(const ImuReadings& raw);
// Its inverse: what the sensor in that mounting reads when a sensor aligned with the base reads
// `aligned` (Euler angles as the transform expects them; +1 g along the sensor's up axis at
// rest, so the transform gives gravity's sign: an upright base at rest reads (0, 0, -9.81)).
// A simulated sensor on such a robot reads this way.
velmora_core::ImuReading imu_upright_mount_reading(const velmora_core::ImuReading& aligned);

// One joint as the robot builds it (limits in radians as the tables give them).
struct JointBuildRow {
  double direction;
  double min_position_rad;
  double max_position_rad;
  int reduction_ratio;             // kept on the joint; the joints move by ratios of 1
  double kinetic_reduction_ratio;  // the joint's torque factor
  double position_kp;
  double velocity_kp;
  double pd_kp;
  double pd_kd;
};

inline double degrees(double radians) { return radians * 180.0 / 3.14159265358979323846; }

// Position-like joint modes: POSITION, PD and POSITION_PSEUDO_PD.
bool position_like(int mode);

// "[a b c]", each value with `decimals` decimals.
std::string rounded(std::span<const double> values, int decimals);

class HumanoidRobot : public velmora_core::RobotTORVI {
 public:
  // Joint table, per joint.
  std::vector<double> joints_direction;
  std::vector<double> joint_home_position;
  std::vector<double> joint_min_position;
  std::vector<double> joint_max_position;
  std::vector<int> joint_reduction_ratio;
  std::vector<int> joint_kinematic_reduction_ratio;
  std::vector<double> joint_kinetic_reduction_ratio;
  std::vector<double> joint_position_control_kp;
  std::vector<double> joint_velocity_control_kp;
  std::vector<double> joint_velocity_control_ki;
  std::vector<double> joint_pd_control_kp;
  std::vector<double> joint_pd_control_kd;

  std::vector<int> indexes_of_lower_body_joints;
  int number_of_lower_body_joints = 0;
  std::vector<int> indexes_of_upper_body_joints;
  int number_of_upper_body_joints = 0;
  int number_of_link = 0;

  // Measured, refreshed in place every tick. IMU arrays: 4 (quaternion x, y, z, w) or 3 values
  // per IMU, IMU after IMU.
  std::vector<double> sensor_usb_imu_group_measured_quat;
  std::vector<double> sensor_usb_imu_group_measured_angle;
  std::vector<double> sensor_usb_imu_group_measured_angular_velocity;
  std::vector<double> sensor_usb_imu_group_measured_linear_acceleration;
  std::vector<double> actuator_group_measured_position;
  std::vector<double> actuator_group_measured_velocity;
  std::vector<double> actuator_group_measured_kinetic;
  std::vector<double> actuator_group_measured_current;
  std::vector<double> joint_group_measured_position;
  std::vector<double> joint_group_measured_velocity;
  std::vector<double> joint_group_measured_kinetic;
  std::vector<double> joint_group_measured_current;
  // URDF space: the robot model's coordinates. The state update copies joint space here; a
  // robot with linkages then replaces the pairs by their joint coordinates.
  std::vector<double> joint_urdf_group_measured_position;
  std::vector<double> joint_urdf_group_measured_velocity;
  std::vector<double> joint_urdf_group_measured_kinetic;
  // Six values per end effector, end effector after end effector.
  std::vector<double> end_effector_group_measured_position;
  std::vector<double> end_effector_group_measured_velocity;
  std::vector<double> end_effector_group_measured_kinetic;

  // The published copies, refreshed once per tick after the state update.
  std::vector<double> share_sensor_usb_imu_group_measured_quat;
  std::vector<double> share_sensor_usb_imu_group_measured_angle;
  std::vector<double> share_sensor_usb_imu_group_measured_angular_velocity;
  std::vector<double> share_sensor_usb_imu_group_measured_linear_acceleration;
  std::vector<double> share_joint_urdf_group_measured_position;
  std::vector<double> share_joint_urdf_group_measured_velocity;
  std::vector<double> share_joint_urdf_group_measured_kinetic;
  std::vector<double> share_joint_group_measured_current;
  std::vector<double> share_end_effector_group_measured_position;
  std::vector<double> share_end_effector_group_measured_velocity;
  std::vector<double> share_end_effector_group_measured_kinetic;
  std::array<double, 3> share_base_xyz{};
  std::array<double, 3> share_base_xyz_vel{};

  // The ticks this robot runs per task.
  task::TaskTickTable task_ticks;

  // The pauses between the first readings of the home calibration; tests may replace it.
  std::function<void(double seconds)> sleep;

  FunctionResult _init() override;

  // Devices first (actuators, joints, IMUs, end effectors, with the framework's communication
  // supervision), then the robot's arrays, in place: a tick allocates nothing. URDF space gets
  // the joint-space values.
  FunctionResult control_loop_update_state() override;
  // Copies the live arrays into the share arrays and publishes the state dictionary:
  //   imu_quat, imu_euler_angle, imu_angular_velocity, imu_acceleration (as the IMU reports),
  //   joint_position, joint_velocity, joint_effort (URDF space), joint_current (joint space),
  //   base_estimate_xyz, base_estimate_xyz_vel.
  FunctionResult control_loop_update_share() override;

 protected:
  HumanoidRobot();

  // The USB IMUs named by `sensor_usb_imu.usb` (when the section exists) and their arrays.
  virtual FunctionResult _init_sensor();
  // The actuators of `actuator.ip`, each of the model `actuator.type` names at its index (a
  // null entry, or no list, takes the default model); RobotConfigError when the model list is
  // shorter than the address list.
  virtual FunctionResult _init_actuator();
  // No links, no end effectors.
  virtual FunctionResult _init_link();
  virtual FunctionResult _init_end_effector();
  // Share arrays sized like the live ones, all zeros, published so that every key of the state
  // exists before the first tick.
  virtual FunctionResult _init_share();

  // The actuators of a fixed table, in its order; the configuration's lists are not read.
  void use_actuator_table(std::span<const ActuatorRow> rows);
  // RobotConfigError naming `who` unless there are `count` actuators, one per joint.
  void require_actuators(std::string_view who, int count) const;
  // Joint i on actuator i for every row: the table arrays (homes 0, kinematic ratios 1, velocity
  // ki 0), the joints with their gains, the joint group, the joint arrays, and the body halves
  // (the first `lower_body_joints` joints are the legs).
  void build_joints(std::span<const JointBuildRow> rows, int lower_body_joints);
  // robot_name from `robot.name` (else `default_name`), robot_mechanism_type from
  // `robot.mechanism`, and the type.
  void set_identity(std::string_view default_name, velmora_core::RobotType type);
  // Zeros into the share arrays and the base position; publishes nothing.
  void clear_share();
  // Publishes the share arrays as the state dictionary.
  void publish_share();

  // Whether the home calibration runs in the present deploy mode (DEFAULT, DEVELOPER_MODE and
  // SDK_MODE); any other mode is logged as unknown.
  bool calibrating_deploy_mode() const;
  // The first readings: two rounds of every actuator and joint, `pause_s` between the steps (a
  // round may wait longer than a tick), then the joint arrays. Returns the second round's result.
  FunctionResult read_devices_twice(double pause_s);
  // Turns the first IMU's reading into the base frame in place; without an IMU, says once that
  // the IMU state is empty.
  void mount_first_imu(ImuReadings (*transform)(const ImuReadings&));
  // Mounts the first IMU, when it is simulated, as the mounting transform expects: `reading` is
  // the transform's inverse.
  void mount_simulated_imu(velmora_core::ImuReading (*reading)(const velmora_core::ImuReading&));

 private:
  void refresh_joint_arrays();

  bool imu_warned_ = false;
  // The published entries, in the order publish_share writes them, found on the first publish.
  std::array<StateEntry, 10> share_entries_{};
};

}  // namespace velmora_qvx::robot
