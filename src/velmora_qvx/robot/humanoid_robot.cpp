/*
 * Turns configuration or fixed tables into sensors, actuators and joints, then carries readings
 * and targets between them each tick. Construction order matters: joints are built on the actuator
 * list and its group, and the share buffers take their sizes from the measured arrays. The link
 * between both halves is `description`, which holds each joint's transmission and the index of its
 * actuator; describe_joints refills it and the kernels work from it. In a tick the device round
 * fills joint readings, sensor readings and the URDF copy follow, and the share update then copies
 * the results and publishes them. Targets go the other way, from joints through their
 * transmissions to actuators.
 */
#include "velmora_qvx/robot/humanoid_robot.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace velmora_qvx::robot {

using namespace velmora_core;

namespace {

// Copies `from` into `to` entry by entry; both keep their size (the shorter one bounds it).
template <class From, class To>
void copy_into(const From& from, To& to) {
  std::copy_n(from.begin(), std::min(from.size(), to.size()), to.begin());
}

// Copies `from` into `to` from entry `at` on, as far as `to` reaches.
template <class From, class To>
void copy_at(const From& from, To& to, std::size_t at) {
  // Needed before the unsigned subtraction below: with 4 entries in `to` and `at` = 8, `to.size()
  // - at` would wrap to a huge number and the copy would start past the end.
  if (at >= to.size()) return;
  std::copy_n(from.begin(), std::min(from.size(), to.size() - at), to.begin() + at);
}

std::vector<double> zeros_like(const std::vector<double>& v) {
  return std::vector<double>(v.size(), 0.0);
}

// The largest index there is, so the range test `k >= na` in the kernels also catches a joint that
// has no actuator.
constexpr std::size_t kNoActuator = static_cast<std::size_t>(-1);
constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

// With an empty `model_joints`, joint i takes the description's entry i; otherwise it takes the
// entry whose name is `model_joints[i]`. A joint with no entry is an error, while an entry without
// a usable limit leaves that limit infinite. Velocities are converted to degrees: 10 rad/s becomes
// about 573 deg/s.
JointLimits description_joint_limits(const std::string& description,
                                     std::span<const std::string> model_joints,
                                     std::size_t joints) {
  const auto limits = velmora_robot_descriptions::joint_limits(description);
  JointLimits out{std::vector<double>(joints, kInfinity), std::vector<double>(joints, kInfinity)};
  for (std::size_t i = 0; i < joints; ++i) {
    const velmora_robot_descriptions::JointLimit* found = nullptr;
    if (model_joints.empty()) {
      if (i < limits.size()) found = &limits[i];
    } else if (i < model_joints.size()) {
      for (const auto& l : limits) {
        // The search runs on after a match, so if a name occurs twice the last entry counts.
        if (l.name == model_joints[i]) found = &l;
      }
    }
    if (!found) {
      // Also reached when `model_joints` is given but shorter than `joints`: nothing is looked up
      // for the joints past its end.
      throw RobotConfigError(
          fmt::format("the robot description {} has no joint for joint {}{}", description, i,
                      i < model_joints.size() ? " (" + model_joints[i] + ")" : std::string()));
    }
    // A zero, negative or non-finite value leaves the infinity set above, so a zero in the
    // description means "no limit" and not "may not move".
    if (std::isfinite(found->effort) && found->effort > 0.0) out.effort_nm[i] = found->effort;
    if (std::isfinite(found->velocity) && found->velocity > 0.0) {
      out.velocity_deg_s[i] = degrees(found->velocity);
    }
  }
  return out;
}

// ---- The tick's kernels -----------------------------------------------------------------------

FunctionResult read_measured(const HumanoidDescription& d,
                             std::span<const std::shared_ptr<ActuatorZDVDR>> actuators,
                             std::span<const std::shared_ptr<JointRotary>> joints,
                             HumanoidMeasured& m) {
  // Actuator readings are first gathered by actuator index, then converted joint by joint through
  // `actuator_of_joint`, so the two lists need not share an order. The actuator pointers must not
  // be null.
  const std::size_t na = actuators.size();
  const std::size_t nj = d.transmissions.size();
  // The sizes are checked before anything is written, so a FAIL from here leaves the old readings
  // whole. A FAIL from the joint loop is different: the other joints have been updated by then.
  if (m.actuator_position.size() != na || m.actuator_velocity.size() != na ||
      m.actuator_kinetic.size() != na || m.actuator_current.size() != na ||
      d.actuator_of_joint.size() != nj || joints.size() != nj || m.joint_position.size() != nj ||
      m.joint_velocity.size() != nj || m.joint_kinetic.size() != nj ||
      m.joint_current.size() != nj) {
    return FunctionResult::FAIL;
  }
  for (std::size_t k = 0; k < na; ++k) {
    const ActuatorZDVDR& a = *actuators[k];
    m.actuator_position[k] = a.measured_position;
    m.actuator_velocity[k] = a.measured_velocity;
    m.actuator_kinetic[k] = a.measured_kinetic;
    m.actuator_current[k] = a.measured_current;
  }
  FunctionResult result = FunctionResult::SUCCESS;
  for (std::size_t i = 0; i < nj; ++i) {
    const std::size_t k = d.actuator_of_joint[i];
    if (k >= na || !joints[i]) {
      // A joint without its actuator has nothing to read: it keeps its last reading.
      result = FunctionResult::FAIL;
      continue;
    }
    // The transmission turns the actuator's four values into the joint's. They go both into the
    // arrays and onto the joint object, so code reading either sees the same tick.
    const Reading r =
        joint_reading(d.transmissions[i], {m.actuator_position[k], m.actuator_velocity[k],
                                           m.actuator_kinetic[k], m.actuator_current[k]});
    m.joint_position[i] = r.position;
    m.joint_velocity[i] = r.velocity;
    m.joint_kinetic[i] = r.kinetic;
    m.joint_current[i] = r.current;
    JointRotary& j = *joints[i];
    j.measured_position = r.position;
    j.measured_velocity = r.velocity;
    j.measured_kinetic = r.kinetic;
    j.measured_current = r.current;
  }
  return result;
}

FunctionResult read_sensors(std::span<const std::shared_ptr<SensorUSBIMUHipnuc>> imus,
                            std::span<const std::shared_ptr<EndEffectorBase>> end_effectors,
                            HumanoidMeasured& m) {
  const std::size_t n = imus.size();
  const std::size_t ne = end_effectors.size();
  // Larger arrays are accepted here, unlike in read_measured. The need is 4 quaternion entries and
  // 3 of each other kind per IMU, and 6 per end effector: two IMUs take at least 8 and 6.
  if (m.imu_quat.size() < 4 * n || m.imu_angle.size() < 3 * n ||
      m.imu_angular_velocity.size() < 3 * n || m.imu_linear_acceleration.size() < 3 * n ||
      m.end_effector_position.size() < 6 * ne || m.end_effector_velocity.size() < 6 * ne ||
      m.end_effector_kinetic.size() < 6 * ne) {
    return FunctionResult::FAIL;
  }
  for (std::size_t k = 0; k < n; ++k) {
    const auto& imu = *imus[k];
    // IMUs lie one behind the other in the flat arrays: the second one (k = 1) fills quaternion
    // entries 4 to 7 and entries 3 to 5 of the others.
    copy_at(imu.measured_quat, m.imu_quat, 4 * k);
    copy_at(imu.measured_angle, m.imu_angle, 3 * k);
    copy_at(imu.measured_angular_velocity, m.imu_angular_velocity, 3 * k);
    copy_at(imu.measured_acceleration, m.imu_linear_acceleration, 3 * k);
  }
  for (std::size_t e = 0; e < ne; ++e) {
    const auto& ee = *end_effectors[e];
    copy_at(ee.measured_position, m.end_effector_position, 6 * e);
    copy_at(ee.measured_velocity, m.end_effector_velocity, 6 * e);
    copy_at(ee.measured_kinetic, m.end_effector_kinetic, 6 * e);
  }
  return FunctionResult::SUCCESS;
}

// Joint space is copied unchanged into URDF space, so this has to run after the joints were read.
// Current has no URDF array; the share takes it from the joints directly. On a size mismatch
// nothing is copied.
FunctionResult update_urdf(HumanoidMeasured& m) {
  const std::size_t n = m.joint_position.size();
  if (m.joint_velocity.size() != n || m.joint_kinetic.size() != n ||
      m.joint_urdf_position.size() != n || m.joint_urdf_velocity.size() != n ||
      m.joint_urdf_kinetic.size() != n) {
    return FunctionResult::FAIL;
  }
  std::copy(m.joint_position.begin(), m.joint_position.end(), m.joint_urdf_position.begin());
  std::copy(m.joint_velocity.begin(), m.joint_velocity.end(), m.joint_urdf_velocity.begin());
  std::copy(m.joint_kinetic.begin(), m.joint_kinetic.end(), m.joint_urdf_kinetic.begin());
  return FunctionResult::SUCCESS;
}

// Works through the same joint-to-actuator index as the reading side. A joint without an actuator
// is skipped and turns the result to FAIL, but the remaining joints are still written, so FAIL
// does not mean that nothing went out.
FunctionResult write_targets(const HumanoidDescription& d,
                             std::span<const std::shared_ptr<JointRotary>> joints,
                             std::span<const std::shared_ptr<ActuatorZDVDR>> actuators) {
  const std::size_t nj = d.transmissions.size();
  if (joints.size() != nj || d.actuator_of_joint.size() != nj) return FunctionResult::FAIL;
  FunctionResult result = FunctionResult::SUCCESS;
  for (std::size_t i = 0; i < nj; ++i) {
    const std::size_t k = d.actuator_of_joint[i];
    if (k >= actuators.size() || !joints[i]) {
      result = FunctionResult::FAIL;
      continue;
    }
    joint_to_actuator(*joints[i], d.transmissions[i], *actuators[k]);
  }
  return result;
}

// Re-expresses a reading by swapping and negating components, without a matrix. The first angle is
// mirrored about 90 degrees with its sign kept: 170 becomes 10 and -170 becomes -10, while exactly
// 0 takes the second branch and gives -180. Angular velocity {1, 2, 3} becomes {-2, -1, -3}. In
// the acceleration the two minus signs cancel, so {0, 0, 1} becomes {0, 0, 9.81}.
ImuReadings imu_upright_mount_transform(const ImuReadings& raw) {
  const auto& q = raw.quat;
  const auto& e = raw.angle;
  const auto& w = raw.angular_velocity;
  const auto& a = raw.linear_acceleration;
  return {{-q[3], -q[2], q[0], -q[1]},
          {e[0] > 0 ? 180 - e[0] : -180 - e[0], e[1], e[2]},
          {-w[1], -w[0], -w[2]},
          {-a[1] * -9.81, -a[0] * -9.81, -a[2] * -9.81}};
}

// Produces the raw reading that imu_upright_mount_transform turns back into the aligned
// quaternion, angles and angular velocity, so the two must be changed together. For the
// quaternion, {b0, b1, b2, b3} becomes {b2, -b3, -b1, -b0}, from which the transform rebuilds the
// original order and signs.
velmora_core::ImuReading imu_upright_mount_reading(const velmora_core::ImuReading& aligned) {
  const auto& b = aligned.quat;
  const auto& e = aligned.angle;
  const auto& w = aligned.angular_velocity;
  const auto& f = aligned.acceleration;
  velmora_core::ImuReading r;
  r.quat = {b[2], -b[3], -b[1], -b[0]};
  // Zero belongs to the positive branch here: 0 gives 180, which the transform maps back to 180 -
  // 180 = 0. The other branch would give -180, and that also comes back as 0.
  r.angle = {e[0] >= 0 ? 180 - e[0] : -180 - e[0], e[1], e[2]};
  r.angular_velocity = {-w[1], -w[0], -w[2]};
  r.acceleration = {-f[1], -f[0], -f[2]};
  return r;
}

bool position_like(int mode) {
  return mode == value_of(JointControlMode::POSITION) || mode == value_of(JointControlMode::PD) ||
         mode == value_of(JointControlMode::POSITION_PSEUDO_PD);
}

std::string rounded(std::span<const double> values, int decimals) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    out += fmt::format("{}{:.{}f}", i ? " " : "", values[i], decimals);
  }
  return out + "]";
}

// ---- Construction ---------------------------------------------------------------------------

HumanoidRobot::HumanoidRobot()
    : sleep([](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }) {}

// Without a `sensor_usb_imu` section the present IMU list is kept; a section without `usb` empties
// it. Either way the arrays are sized from the resulting list, with the per-IMU strides that
// read_sensors uses.
FunctionResult HumanoidRobot::_init_sensor() {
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

// Without an `actuator` section the present list is kept. `type` is optional as a whole and entry
// by entry: where it is absent or null, the actuator is built from its address alone.
FunctionResult HumanoidRobot::_init_actuator() {
  const auto params = gl_config().parameters();
  if (params.contains("actuator")) {
    const auto section = params.section("actuator");
    const auto ips = section.get("ip", std::vector<std::string>{});
    const YAML::Node types = section.raw("type");
    const bool typed = types && !types.IsNull();
    // Checked before the list is cleared. A longer `type` list passes, but 29 addresses with 28
    // models throw, since the loop below indexes `types` by address.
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
  // An empty table keeps the list just built and still refreshes the count, the group and the
  // measured arrays that depend on it.
  use_actuator_table({});
  return FunctionResult::SUCCESS;
}

// Non-empty rows replace the whole actuator list. The group and the array sizes are derived from
// that list, so both are renewed even when no rows are given. Joints built earlier would still
// point at the old actuators, so this comes before build_joints.
void HumanoidRobot::use_actuator_table(std::span<const ActuatorRow> rows) {
  if (!rows.empty()) {
    actuators.clear();
    for (const auto& row : rows) {
      actuators.push_back(std::make_shared<ActuatorZDVDR>(std::string(row.ip), row.type));
    }
  }
  number_of_actuator = static_cast<int>(actuators.size());
  actuator_group = std::make_shared<ActuatorZDVDRGroup>(actuators, true);
  actuator_group_measured_position.assign(actuators.size(), 0.0);
  actuator_group_measured_velocity.assign(actuators.size(), 0.0);
  actuator_group_measured_kinetic.assign(actuators.size(), 0.0);
  actuator_group_measured_current.assign(actuators.size(), 0.0);
}

// build_joints indexes `actuators` by joint number without a check, so this has to pass first.
// Surplus actuators are accepted and simply drive no joint.
void HumanoidRobot::require_actuators(std::string_view who, int count) const {
  if (actuators.size() < static_cast<std::size_t>(count)) {
    throw RobotConfigError(
        fmt::format("{} needs {} actuators, one per joint; the configuration names {}", who, count,
                    actuators.size()));
  }
}

// Builds joint i on actuator i from row i, so there must be at least as many actuators as rows,
// and the actuator group must already exist. Limits arrive in radians and are stored in degrees:
// 1.57 becomes about 89.95. `lower_body_joints` must not exceed the number of rows.
void HumanoidRobot::build_joints(std::span<const JointBuildRow> rows, int lower_body_joints) {
  const int n = static_cast<int>(rows.size());
  number_of_joint = n;
  joints_direction.clear();
  joint_home_position.assign(n, degrees(0.0));
  joint_min_position.clear();
  joint_max_position.clear();
  joint_reduction_ratio.clear();
  joint_kinematic_reduction_ratio.assign(n, 1);
  joint_kinetic_reduction_ratio.clear();
  joint_position_control_kp.clear();
  joint_velocity_control_kp.clear();
  joint_pd_control_kp.clear();
  joint_pd_control_kd.clear();
  for (const auto& row : rows) {
    joints_direction.push_back(row.direction);
    joint_min_position.push_back(degrees(row.min_position_rad));
    joint_max_position.push_back(degrees(row.max_position_rad));
    joint_reduction_ratio.push_back(row.reduction_ratio);
    joint_kinetic_reduction_ratio.push_back(row.kinetic_reduction_ratio);
    joint_position_control_kp.push_back(row.position_kp);
    joint_velocity_control_kp.push_back(row.velocity_kp);
    joint_pd_control_kp.push_back(row.pd_kp);
    joint_pd_control_kd.push_back(row.pd_kd);
  }
  joint_velocity_control_ki.assign(joint_velocity_control_kp.size(), 0.0);
  // Neutral values until the robot supplies its own: no effort or velocity limit, and no inertia.
  // A robot that fills these in afterwards must call describe_joints again, because the actuators'
  // ratings are computed there.
  description.effort_limit.assign(n, kInfinity);
  description.velocity_limit.assign(n, kInfinity);
  description.torque_per_ampere = joint_kinetic_reduction_ratio;
  description.inertia.assign(n, 0.0);

  joints.clear();
  for (int i = 0; i < n; ++i) {
    joints.push_back(std::make_shared<JointRotary>(
        actuators[i], joints_direction[i], joint_home_position[i], joint_min_position[i],
        joint_max_position[i], joint_kinematic_reduction_ratio[i],
        joint_kinetic_reduction_ratio[i]));
    // The table's ratio is only recorded on the joint. The kinematic ratio passed to the
    // constructor is 1, so a row with 43 does not hand 43 to the joint as its kinematic ratio.
    joints.back()->reduction_ratio = joint_reduction_ratio[i];
  }
  // Position and velocity gains are handed to the joints here, with the velocity integral gain at
  // 0. The PD gains stay in their arrays.
  for (int i = 0; i < n; ++i) {
    joints[i]->set_target_position_control_kp(joint_position_control_kp[i]);
    joints[i]->set_target_velocity_control_kp(joint_velocity_control_kp[i]);
    joints[i]->set_target_velocity_control_ki(joint_velocity_control_ki[i]);
  }
  joint_group = std::make_shared<JointGroup>(joints, actuator_group);
  describe_joints();

  for (auto* a : {&joint_group_measured_position, &joint_group_measured_velocity,
                  &joint_group_measured_kinetic, &joint_group_measured_current,
                  &joint_urdf_group_measured_position, &joint_urdf_group_measured_velocity,
                  &joint_urdf_group_measured_kinetic}) {
    a->assign(n, 0.0);
  }
  indexes_of_lower_body_joints.clear();
  indexes_of_upper_body_joints.clear();
  // The first `lower_body_joints` indexes form the lower body and the rest the upper: with 29
  // joints and 12, that is 0 to 11 and 12 to 28, giving counts of 12 and 17.
  for (int i = 0; i < lower_body_joints; ++i) indexes_of_lower_body_joints.push_back(i);
  for (int i = lower_body_joints; i < n; ++i) indexes_of_upper_body_joints.push_back(i);
  number_of_lower_body_joints = static_cast<int>(indexes_of_lower_body_joints.size());
  number_of_upper_body_joints = static_cast<int>(indexes_of_upper_body_joints.size());
}

// Rebuilds the transmissions, the actuator indexes and the actuators' ratings from the current
// joints and `description` limits. Call it again after changing any of these, since the tick's
// kernels use the stored results and do not look at the joints' own settings.
void HumanoidRobot::describe_joints() {
  const std::size_t n = joints.size();
  description.transmissions.resize(n);
  description.actuator_of_joint.assign(n, kNoActuator);
  for (std::size_t i = 0; i < n; ++i) {
    if (!joints[i]) continue;
    description.transmissions[i] = joints[i]->transmission();
    for (std::size_t k = 0; k < actuators.size(); ++k) {
      // Matched by object identity, not by position or address text. A joint whose actuator is not
      // in the list keeps kNoActuator, and both read_measured and write_targets then report FAIL
      // for it.
      if (actuators[k].get() == joints[i]->actuator.get()) {
        description.actuator_of_joint[i] = k;
        break;
      }
    }
    if (joints[i]->actuator) {
      // Limit arrays may be shorter than the joint list: a missing limit counts as infinite, and a
      // missing torque per ampere or inertia as 0.
      const auto at = [i](const std::vector<double>& v, double otherwise) {
        return i < v.size() ? v[i] : otherwise;
      };
      joints[i]->actuator->rating =
          actuator_rating(description.transmissions[i], at(description.effort_limit, kInfinity),
                          at(description.torque_per_ampere, 0.0), at(description.inertia, 0.0),
                          at(description.velocity_limit, kInfinity));
    }
  }
}

// Collects per joint the transmission and the rating left by describe_joints, so that must have
// run with the final limits. A joint without an actuator keeps its default entry, which keeps both
// lists equally long and indexed by joint. The linkage data comes from the robot's own linkage
// methods.
velmora_core::PdStiffnessTable HumanoidRobot::pd_stiffness_table(double period_s) const {
  velmora_core::PdStiffnessTable table;
  table.transmissions = description.transmissions;
  table.ratings.resize(table.transmissions.size());
  for (std::size_t j = 0; j < table.ratings.size() && j < joints.size(); ++j) {
    if (!joints[j] || !joints[j]->actuator) continue;
    table.ratings[j] = joints[j]->actuator->rating;
    table.ratings[j]->control_period_s = period_s;
  }
  table.pairs = linkage_pairs();
  table.pair_jacobian = linkage_pair_jacobian();
  return table;
}

FunctionResult HumanoidRobot::update_joints() {
  return read_measured(description, actuators, joints, measured);
}

FunctionResult HumanoidRobot::output_joints() {
  return write_targets(description, joints, actuators);
}

FunctionResult HumanoidRobot::_init_link() {
  number_of_link = 0;
  return FunctionResult::SUCCESS;
}

// The group is created even though it is empty, so the pointer is not null. With no end effectors,
// read_sensors asks for 0 entries and accepts the cleared arrays.
FunctionResult HumanoidRobot::_init_end_effector() {
  end_effectors.clear();
  number_of_end_effector = 0;
  end_effector_group = std::make_shared<EndEffectorBaseGroup>();
  end_effector_group_measured_position.clear();
  end_effector_group_measured_velocity.clear();
  end_effector_group_measured_kinetic.clear();
  return FunctionResult::SUCCESS;
}

// A configured `robot.name` wins over the default, but the type comes from the caller alone and
// cannot be changed by the configuration.
void HumanoidRobot::set_identity(std::string_view default_name, RobotType type) {
  const auto robot = gl_config().parameters().section("robot");
  robot_name = robot.get("name", std::string(default_name));
  robot_mechanism_type = robot.get("mechanism", "");
  robot_type = type;
}

// Gives each share array the size of its measured counterpart, filled with zeros. It must run
// after sensors, joints and end effectors are set up: copy_into never grows its target, so an
// array sized too early would stay short or empty in later ticks.
void HumanoidRobot::clear_share() {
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
}

// Publishing straight away puts zeros of the right length into the state before the first tick.
FunctionResult HumanoidRobot::_init_share() {
  clear_share();
  publish_share();
  return FunctionResult::SUCCESS;
}

// ---- Lifecycle ------------------------------------------------------------------------------

FunctionResult HumanoidRobot::_init() {
  RobotTORVI::_init();
  return FunctionResult::SUCCESS;
}

// An unknown mode is logged and answered with false, on which Humanoid29Robot::_prepare leaves
// without calibrating and still returns SUCCESS.
bool HumanoidRobot::calibrating_deploy_mode() const {
  if (deploy_mode == DeployMode::DEFAULT || deploy_mode == DeployMode::DEVELOPER_MODE ||
      deploy_mode == DeployMode::SDK_MODE) {
    return true;
  }
  Logger::instance().print_warning("Unknown deploy mode: " + std::string(to_string(deploy_mode)));
  return false;
}

FunctionResult HumanoidRobot::read_devices_twice(double pause_s) {
  // A round waits longer than a tick's budget: these are the first readings.
  constexpr double kRoundTimeout = 0.1;
  // The description is refreshed first because the caller may just have changed the joints, as
  // _prepare does with their home positions.
  describe_joints();
  // The result of this first round is dropped: a device that misses it but answers the second does
  // not make the call fail.
  actuator_group->upload(kRoundTimeout);
  sleep(pause_s);
  update_joints();
  sleep(pause_s);
  const FunctionResult second = actuator_group->upload(kRoundTimeout);
  sleep(pause_s);
  // `&` evaluates both sides, so the joints are updated from whatever arrived even when the second
  // round failed. The three pauses add up to 0.03 s for a `pause_s` of 0.01.
  return second & update_joints();
}

// ---- Per tick -------------------------------------------------------------------------------

FunctionResult HumanoidRobot::control_loop_update_state() {
  // The device round reads the joints (update_joints). A device that did not answer fails the
  // update; the readings that came are used all the same.
  const FunctionResult read = RobotTORVI::control_loop_update_state();
  // Runs even when the device round failed, and so does the URDF copy in the return below, because
  // `&` does not short-circuit. The combined result still reports the failure.
  const FunctionResult sensors = read_sensors(sensor_usb_imus, end_effectors, measured);
  return read & sensors & update_urdf(measured);
}

// Rewrites the first IMU's entries in place, so it must run once after each sensor read and before
// the share update; a second call on the same reading would turn it twice. Further IMUs keep their
// readings as measured.
void HumanoidRobot::mount_first_imu(ImuReadings (*transform)(const ImuReadings&)) {
  if (number_of_sensor_usb_imu > 0) {
    auto& q = sensor_usb_imu_group_measured_quat;
    auto& a = sensor_usb_imu_group_measured_angle;
    auto& w = sensor_usb_imu_group_measured_angular_velocity;
    auto& f = sensor_usb_imu_group_measured_linear_acceleration;
    // The values are passed as a separate reading and written back only once the result is
    // complete. Swapped axes therefore never pick up an entry that was already overwritten.
    const ImuReadings m = transform(
        {{q[0], q[1], q[2], q[3]}, {a[0], a[1], a[2]}, {w[0], w[1], w[2]}, {f[0], f[1], f[2]}});
    std::copy(m.quat.begin(), m.quat.end(), q.begin());
    std::copy(m.angle.begin(), m.angle.end(), a.begin());
    std::copy(m.angular_velocity.begin(), m.angular_velocity.end(), w.begin());
    std::copy(m.linear_acceleration.begin(), m.linear_acceleration.end(), f.begin());
  } else if (!imu_warned_) {
    // Nothing to turn: the IMU state stays empty rather than read past its end.
    imu_warned_ = true;
    // The flag keeps this to one message, although the method is called every tick.
    Logger::instance().print_warning("no IMU configured (sensor_usb_imu.usb): IMU state is empty");
  }
}

// Concerns the same first IMU that mount_first_imu turns, and needs _init_sensor to have filled
// the list; with no IMU it does nothing.
void HumanoidRobot::mount_simulated_imu(ImuReading (*reading)(const ImuReading&)) {
  if (!sensor_usb_imus.empty() && sensor_usb_imus.front()) {
    sensor_usb_imus.front()->mount_if_simulated(reading);
  }
}

// Expects the tick's state update, including any IMU turning and base position, to be finished,
// since it copies what the arrays hold now. Position, velocity and effort come from URDF space,
// current from joint space.
FunctionResult HumanoidRobot::control_loop_update_share() {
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
  publish_share();
  return FunctionResult::SUCCESS;
}

void HumanoidRobot::publish_share() {
  // Readers on other threads get the dictionary as a copy taken under the state lock, never
  // the arrays the loop is writing. The keys are looked up once; a tick only copies.
  static constexpr std::array<std::string_view, 10> kKeys{
      "imu_quat",          "imu_euler_angle",      "imu_angular_velocity", "imu_acceleration",
      "joint_position",    "joint_velocity",       "joint_effort",         "joint_current",
      "base_estimate_xyz", "base_estimate_xyz_vel"};
  // The last entry is filled last, so its being valid shows that the whole set has been looked up.
  // A lookup that stopped halfway would start again on the next call.
  if (!share_entries_.back().valid()) {
    for (std::size_t k = 0; k < kKeys.size(); ++k) share_entries_[k] = state_entry(kKeys[k]);
  }
  // Entry k here must belong to key k in `kKeys`: index 6, for example, is "joint_effort" and
  // carries the kinetic values. Reordering one list without the other would publish data under the
  // wrong name.
  const std::array<StateWrite, 10> writes{{
      {share_entries_[0], share_sensor_usb_imu_group_measured_quat},
      {share_entries_[1], share_sensor_usb_imu_group_measured_angle},
      {share_entries_[2], share_sensor_usb_imu_group_measured_angular_velocity},
      {share_entries_[3], share_sensor_usb_imu_group_measured_linear_acceleration},
      {share_entries_[4], share_joint_urdf_group_measured_position},
      {share_entries_[5], share_joint_urdf_group_measured_velocity},
      {share_entries_[6], share_joint_urdf_group_measured_kinetic},
      {share_entries_[7], share_joint_group_measured_current},
      {share_entries_[8], share_base_xyz},
      {share_entries_[9], share_base_xyz_vel},
  }};
  publish_states(writes);
}

}  // namespace velmora_qvx::robot
