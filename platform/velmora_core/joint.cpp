#include "velmora_core/joint.hpp"

#include <algorithm>
#include <numbers>

namespace velmora_core {

namespace {
constexpr double kRadPerDeg = std::numbers::pi / 180.0;
}

JointRotary::JointRotary(std::shared_ptr<ActuatorBase> actuator_, double direction_,
                         double home_position_, double min_position_, double max_position_,
                         double kinematic_reduction_ratio_, double kinetic_reduction_ratio_)
    : actuator(std::move(actuator_)),
      direction(direction_),
      home_position(home_position_),
      min_position(min_position_),
      max_position(max_position_),
      kinematic_reduction_ratio(kinematic_reduction_ratio_),
      kinetic_reduction_ratio(kinetic_reduction_ratio_) {}

void JointRotary::set_target_control_mode(int mode) {
  switch (mode) {
    case value_of(ActuatorControlMode::SERVO_ON):
    case value_of(ActuatorControlMode::SERVO_OFF):
      if (actuator) actuator->set_target_control_mode(mode);
      return;
    case value_of(JointControlMode::CURRENT):
    case value_of(JointControlMode::KINETIC):
    case value_of(JointControlMode::VELOCITY):
    case value_of(JointControlMode::POSITION):
    case value_of(JointControlMode::PD):
    case value_of(JointControlMode::POSITION_PSEUDO_PD):
      target_control_mode = static_cast<JointControlMode>(mode);
      return;
    default:
      return;
  }
}

std::pair<double, double> JointRotary::calculate_position_pseudo_pd_kp_kd(double kp,
                                                                          double kd) const {
  if (!(kd > 0.0)) return {0.0, 0.0};
  return {kp / kd, kd};
}

double JointRotary::clamp_position(double deg) const {
  if (min_position > max_position) return deg;
  return std::clamp(deg, min_position, max_position);
}

void JointRotary::update() {
  if (!actuator) return;
  measured_position =
      direction * actuator->measured_position / kinematic_reduction_ratio - home_position;
  measured_velocity = direction * actuator->measured_velocity / kinematic_reduction_ratio;
  measured_kinetic = direction * actuator->measured_kinetic * kinetic_reduction_ratio;
  measured_current = direction * actuator->measured_current;
}

void JointRotary::output() {
  if (!actuator) return;
  ActuatorBase& a = *actuator;
  const auto to_actuator_position = [&](double deg) {
    return direction * (clamp_position(deg) + home_position) * kinematic_reduction_ratio;
  };
  const auto to_actuator_kinetic = [&](double nm) {
    return kinetic_reduction_ratio != 0.0 ? direction * nm / kinetic_reduction_ratio : 0.0;
  };
  switch (target_control_mode) {
    case JointControlMode::NONE:
      return;
    case JointControlMode::POSITION:
      a.set_target_control_mode(JointControlMode::POSITION);
      a.target_position_control_kp = target_position_control_kp;
      a.target_velocity_control_kp = target_velocity_control_kp;
      a.target_velocity_control_ki = target_velocity_control_ki;
      a.target_position = to_actuator_position(target_position);
      return;
    case JointControlMode::POSITION_PSEUDO_PD: {
      const auto [position_kp, velocity_kp] =
          calculate_position_pseudo_pd_kp_kd(target_pd_control_kp, target_pd_control_kd);
      a.set_target_control_mode(JointControlMode::POSITION);
      a.target_position_control_kp = position_kp;
      a.target_velocity_control_kp = velocity_kp;
      a.target_velocity_control_ki = 0.0;
      a.target_position = to_actuator_position(target_position);
      return;
    }
    case JointControlMode::VELOCITY:
      a.set_target_control_mode(JointControlMode::VELOCITY);
      a.target_velocity_control_kp = target_velocity_control_kp;
      a.target_velocity_control_ki = target_velocity_control_ki;
      a.target_velocity = direction * target_velocity * kinematic_reduction_ratio;
      return;
    case JointControlMode::KINETIC:
      a.set_target_control_mode(JointControlMode::KINETIC);
      a.target_kinetic = to_actuator_kinetic(target_kinetic);
      return;
    case JointControlMode::CURRENT:
      a.set_target_control_mode(JointControlMode::CURRENT);
      a.target_current = direction * target_current;
      return;
    case JointControlMode::PD: {
      const double error_rad = (clamp_position(target_position) - measured_position) * kRadPerDeg;
      const double torque =
          target_pd_control_kp * error_rad - target_pd_control_kd * measured_velocity * kRadPerDeg;
      a.set_target_control_mode(JointControlMode::KINETIC);
      a.target_kinetic = to_actuator_kinetic(torque);
      return;
    }
  }
}

}  // namespace velmora_core

namespace velmora_core {

JointGroup::JointGroup(std::vector<std::shared_ptr<JointRotary>> joints_,
                       std::shared_ptr<ActuatorZDVDRGroup> actuator_group_)
    : joints(std::move(joints_)), actuator_group(std::move(actuator_group_)) {}

FunctionResult JointGroup::update() {
  for (const auto& joint : joints) {
    if (joint) joint->update();
  }
  return FunctionResult::SUCCESS;
}

FunctionResult JointGroup::output() {
  for (const auto& joint : joints) {
    if (joint) joint->output();
  }
  return FunctionResult::SUCCESS;
}

}  // namespace velmora_core
