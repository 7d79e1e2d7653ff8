/*
 * Moves measurements from actuators to joints and commands the other way. JointRotary::update()
 * converts the actuator's last readings into joint units, while output() hands over the mode,
 * gains and target. Both build the transmission afresh from the joint's public fields, so a
 * changed home position or limit counts from the next pass. JointGroup runs either pass over its
 * joints in list order.
 */
#include "velmora_core/joint.hpp"

namespace velmora_core {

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
  // Servo on and off go straight to the actuator without waiting for output(), and the joint's own
  // selected mode stays as it was.
  if (mode == value_of(ActuatorControlMode::SERVO_ON) ||
      mode == value_of(ActuatorControlMode::SERVO_OFF)) {
    if (actuator) actuator->set_target_control_mode(mode);
    return;
  }
  select_drive_mode(mode);
}

std::pair<double, double> JointRotary::calculate_position_pseudo_pd_kp_kd(double kp,
                                                                          double kd) const {
  return position_pseudo_pd_kp_kd(kp, kd);
}

void JointRotary::update() {
  if (!actuator) return;
  // By the header's formula, direction -1, kinematic ratio 2 and home 10 turn an actuator position
  // of 100 into -1 * 100 / 2 - 10 = -60.
  const Reading r =
      joint_reading(transmission(), {actuator->measured_position, actuator->measured_velocity,
                                     actuator->measured_kinetic, actuator->measured_current});
  measured_position = r.position;
  measured_velocity = r.velocity;
  measured_kinetic = r.kinetic;
  measured_current = r.current;
}

void JointRotary::output() {
  if (actuator) joint_to_actuator(*this, transmission(), *actuator);
}

}  // namespace velmora_core

namespace velmora_core {

JointGroup::JointGroup(std::vector<std::shared_ptr<JointRotary>> joints_,
                       std::shared_ptr<ActuatorZDVDRGroup> actuator_group_)
    : joints(std::move(joints_)), actuator_group(std::move(actuator_group_)) {}

FunctionResult JointGroup::update() {
  for (const auto& joint : joints) {
    // Null entries are skipped and do not change the result.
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
