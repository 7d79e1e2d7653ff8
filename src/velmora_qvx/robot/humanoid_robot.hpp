// What every humanoid of the family has in common, whatever its joint count: the joint table
// arrays, the measured arrays refreshed in place every tick, the published copies and the state
// dictionary, the devices built from the configuration, the joints built from a table, the
// first readings of the home calibration and the IMU mounting of the upright-mounted IMU.
//
// What a robot *is* (HumanoidDescription: the table, the transmissions, the actuator of each
// joint) stands apart from what it measures (HumanoidMeasured: flat arrays sized once) and
// commands (the joints' targets). A tick is three kernels over them, each returning a result
// the tick checks:
//
//   device round --read_measured/read_sensors--> measured --update_urdf--> URDF space
//   joint targets --write_targets (joint_to_actuator per joint)--> actuator targets
//
// The names the robot's tables and state use (`joint_pd_control_kp`,
// `joint_group_measured_position`, ...) are views of the two structs.
//
// The families (the QV1 robot and its revisions, the 29-joint robots) derive from it and keep
// their own construction order, tables, tasks, calibration and control dispatch; they call the
// steps here for the parts that are the same. Degrees, degrees per second, N·m and A throughout.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_core/control_targets.hpp"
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

// What a humanoid *is*, fixed when it is built: the joint table as the robot's tables give it,
// and how each joint converts (its transmission, as the joint objects were built and revised,
// and the index of the actuator that drives it, resolved once).
struct HumanoidDescription {
  std::vector<double> direction;
  std::vector<double> home_position;
  std::vector<double> min_position;
  std::vector<double> max_position;
  std::vector<int> reduction_ratio;
  std::vector<int> kinematic_reduction_ratio;
  std::vector<double> kinetic_reduction_ratio;
  std::vector<double> position_control_kp;
  std::vector<double> velocity_control_kp;
  std::vector<double> velocity_control_ki;
  std::vector<double> pd_control_kp;
  std::vector<double> pd_control_kd;

  // Per joint, in joint space (a linkage pair's entries are its actuators'): the largest torque
  // the joint's actuator may exert, N·m, and the largest speed it may be commanded, deg/s
  // (infinite where nothing bounds them), and the torque per ampere of its current, N·m/A (0
  // where unknown). They rate the actuators (describe_joints).
  std::vector<double> effort_limit;
  std::vector<double> velocity_limit;
  std::vector<double> torque_per_ampere;
  // Per joint (a linkage pair's entries are its actuators'): the inertia the actuator turns,
  // kg·m² at the joint (the limb beyond it and the geared rotor; 0 where unknown). It bounds the
  // damping of the PD law the host closes over the joint (ActuatorRating::max_pd_damping).
  std::vector<double> inertia;

  std::vector<velmora_core::JointTransmission> transmissions;
  std::vector<std::size_t> actuator_of_joint;
};

// The limits of a robot's joints in its robot description, per joint in robot order: infinite
// where the description gives none.
struct JointLimits {
  std::vector<double> effort_nm;
  std::vector<double> velocity_deg_s;
};
// The limits of each of `joints` robot joints in the robot description `description`: joint i is
// the description's joint `model_joints[i]`, or its i-th moving joint when the list is empty.
// Throws the description loader's errors, and RobotConfigError when the description lacks a
// joint.
JointLimits description_joint_limits(const std::string& description,
                                     std::span<const std::string> model_joints, std::size_t joints);

// What a humanoid measures, in flat arrays sized once: refreshed in place every tick. IMU arrays
// hold 4 (quaternion x, y, z, w) or 3 values per IMU, IMU after IMU; end-effector arrays six
// values per end effector. URDF space holds the robot model's coordinates: joint space, then a
// robot with linkages replaces the pairs by their joint coordinates.
struct HumanoidMeasured {
  std::vector<double> imu_quat;
  std::vector<double> imu_angle;
  std::vector<double> imu_angular_velocity;
  std::vector<double> imu_linear_acceleration;
  std::vector<double> actuator_position;
  std::vector<double> actuator_velocity;
  std::vector<double> actuator_kinetic;
  std::vector<double> actuator_current;
  std::vector<double> joint_position;
  std::vector<double> joint_velocity;
  std::vector<double> joint_kinetic;
  std::vector<double> joint_current;
  std::vector<double> joint_urdf_position;
  std::vector<double> joint_urdf_velocity;
  std::vector<double> joint_urdf_kinetic;
  std::vector<double> end_effector_position;
  std::vector<double> end_effector_velocity;
  std::vector<double> end_effector_kinetic;
};

// The tick's three kernels over (description, measured). Each is called every tick: no
// allocation, no blocking, no I/O (the device round that precedes `read` is the robot's).
//
// read: the devices' last readings into `measured`: each actuator's, each joint's from its
// actuator's through its transmission (joint_reading), each IMU's and end effector's; the joint
// objects get their joint's reading too, for whoever reads them. FAIL, reading nothing, when the
// description and the arrays or devices do not fit together.
FunctionResult read_measured(
    const HumanoidDescription& description,
    std::span<const std::shared_ptr<velmora_core::ActuatorZDVDR>> actuators,
    std::span<const std::shared_ptr<velmora_core::JointRotary>> joints, HumanoidMeasured& measured);
FunctionResult read_sensors(
    std::span<const std::shared_ptr<velmora_core::SensorUSBIMUHipnuc>> imus,
    std::span<const std::shared_ptr<velmora_core::EndEffectorBase>> end_effectors,
    HumanoidMeasured& measured);
// update: URDF space from joint space. FAIL, copying nothing, when the two differ in size.
FunctionResult update_urdf(HumanoidMeasured& measured);
// write: each joint's targets to its actuator through its transmission (joint_to_actuator).
// FAIL, writing nothing, when the description and the devices do not fit together.
FunctionResult write_targets(
    const HumanoidDescription& description,
    std::span<const std::shared_ptr<velmora_core::JointRotary>> joints,
    std::span<const std::shared_ptr<velmora_core::ActuatorZDVDR>> actuators);

class HumanoidRobot : public velmora_core::RobotTORVI {
 public:
  HumanoidDescription description;
  HumanoidMeasured measured;

  // The joint table, per joint, by its names: views of the description.
  std::vector<double>& joints_direction = description.direction;
  std::vector<double>& joint_home_position = description.home_position;
  std::vector<double>& joint_min_position = description.min_position;
  std::vector<double>& joint_max_position = description.max_position;
  std::vector<int>& joint_reduction_ratio = description.reduction_ratio;
  std::vector<int>& joint_kinematic_reduction_ratio = description.kinematic_reduction_ratio;
  std::vector<double>& joint_kinetic_reduction_ratio = description.kinetic_reduction_ratio;
  std::vector<double>& joint_position_control_kp = description.position_control_kp;
  std::vector<double>& joint_velocity_control_kp = description.velocity_control_kp;
  std::vector<double>& joint_velocity_control_ki = description.velocity_control_ki;
  std::vector<double>& joint_pd_control_kp = description.pd_control_kp;
  std::vector<double>& joint_pd_control_kd = description.pd_control_kd;

  std::vector<int> indexes_of_lower_body_joints;
  int number_of_lower_body_joints = 0;
  std::vector<int> indexes_of_upper_body_joints;
  int number_of_upper_body_joints = 0;
  int number_of_link = 0;

  // The measured arrays by their names: views of `measured`.
  std::vector<double>& sensor_usb_imu_group_measured_quat = measured.imu_quat;
  std::vector<double>& sensor_usb_imu_group_measured_angle = measured.imu_angle;
  std::vector<double>& sensor_usb_imu_group_measured_angular_velocity =
      measured.imu_angular_velocity;
  std::vector<double>& sensor_usb_imu_group_measured_linear_acceleration =
      measured.imu_linear_acceleration;
  std::vector<double>& actuator_group_measured_position = measured.actuator_position;
  std::vector<double>& actuator_group_measured_velocity = measured.actuator_velocity;
  std::vector<double>& actuator_group_measured_kinetic = measured.actuator_kinetic;
  std::vector<double>& actuator_group_measured_current = measured.actuator_current;
  std::vector<double>& joint_group_measured_position = measured.joint_position;
  std::vector<double>& joint_group_measured_velocity = measured.joint_velocity;
  std::vector<double>& joint_group_measured_kinetic = measured.joint_kinetic;
  std::vector<double>& joint_group_measured_current = measured.joint_current;
  std::vector<double>& joint_urdf_group_measured_position = measured.joint_urdf_position;
  std::vector<double>& joint_urdf_group_measured_velocity = measured.joint_urdf_velocity;
  std::vector<double>& joint_urdf_group_measured_kinetic = measured.joint_urdf_kinetic;
  std::vector<double>& end_effector_group_measured_position = measured.end_effector_position;
  std::vector<double>& end_effector_group_measured_velocity = measured.end_effector_velocity;
  std::vector<double>& end_effector_group_measured_kinetic = measured.end_effector_kinetic;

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

  // The device round (with the framework's communication supervision), then the kernels in
  // place: read (actuators, joints, IMUs, end effectors) and update (URDF space gets the
  // joint-space values). A tick allocates nothing. FAIL when a device did not answer or a kernel
  // failed; the readings that came are used all the same.
  FunctionResult control_loop_update_state() override;
  // read_measured over the description and the measured arrays.
  FunctionResult update_joints() override;
  // write_targets over the description and the joints' targets.
  FunctionResult output_joints() override;

  // Takes the transmissions and the actuator of each joint from the joint objects as they stand,
  // and rates each actuator by its joint's effort limit and torque per ampere through them.
  // Construction ends with it; whoever changes a joint's direction, home, limits or ratios
  // afterwards calls it again (the home calibration's first readings do).
  void describe_joints();
  // The joints whose PD laws share one stiffness bound, two by two: a parallel linkage's, whose
  // actuators both move both of its joints (a servo on also keeps or starts them together).
  // None in the base.
  std::vector<std::array<std::size_t, 2>> linkage_pairs() const override { return {}; }
  // The Jacobians of linkage_pairs()' linkages (PdStiffnessTable::pair_jacobian), computed with
  // solvers of their own, never the tick's. None in the base.
  virtual decltype(velmora_core::PdStiffnessTable::pair_jacobian) linkage_pair_jacobian() const {
    return {};
  }
  // Bounds a client's position command, in place (robot order, degrees, URDF space), into what
  // the robot's linkages reach: a pair whose linkage cannot convert a target would otherwise
  // switch every servo off. Any thread; it allocates nothing. None in the base: every joint
  // there turns its own actuator, whose clip bounds it.
  using LinkageReachBound = std::function<void(std::span<double> position_deg)>;
  virtual LinkageReachBound linkage_reach_bound() const { return {}; }
  // How the PD law bounds each joint's stiffness at a tick of `period_s` (the transmissions and
  // ratings as they stand, linkage_pairs() and linkage_pair_jacobian()), for a thread that is
  // not the tick's: called when the ticks do not run yet, the copy is its own.
  velmora_core::PdStiffnessTable pd_stiffness_table(double period_s) const;
  // Copies the live arrays into the share arrays and publishes the state dictionary:
  //   imu_quat, imu_euler_angle, imu_angular_velocity, imu_acceleration (as the IMU reports),
  //   joint_position, joint_velocity, joint_effort (URDF space), joint_current (joint space),
  //   base_estimate_xyz, base_estimate_xyz_vel.
  FunctionResult control_loop_update_share() override;

 protected:
  HumanoidRobot();
  // The views above name this robot's own arrays.
  HumanoidRobot(const HumanoidRobot&) = delete;
  HumanoidRobot& operator=(const HumanoidRobot&) = delete;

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
  // ki 0; no effort limit, and one ampere per unit of a torque command, until the family says
  // otherwise), the joints with their gains, the joint group, the joint arrays, and the body
  // halves (the first `lower_body_joints` joints are the legs).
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
  // The first readings: the transmissions taken again (the homes may just have been set), then
  // two rounds of every actuator and joint, `pause_s` between the steps (a round may wait longer
  // than a tick), each refreshing the measured arrays. Returns the second round's result.
  FunctionResult read_devices_twice(double pause_s);
  // Turns the first IMU's reading into the base frame in place; without an IMU, says once that
  // the IMU state is empty.
  void mount_first_imu(ImuReadings (*transform)(const ImuReadings&));
  // Mounts the first IMU, when it is simulated, as the mounting transform expects: `reading` is
  // the transform's inverse.
  void mount_simulated_imu(velmora_core::ImuReading (*reading)(const velmora_core::ImuReading&));

 private:
  bool imu_warned_ = false;
  // The published entries, in the order publish_share writes them, found on the first publish.
  std::array<StateEntry, 10> share_entries_{};
};

}  // namespace velmora_qvx::robot
