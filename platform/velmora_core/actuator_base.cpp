/*
 * Sorts one mode number: the two servo values set target_servo, and any other goes on to
 * select_drive_mode.
 */
#include "velmora_core/actuator_base.hpp"

namespace velmora_core {

void ActuatorBase::set_target_control_mode(int mode) {
  if (mode == value_of(ActuatorControlMode::SERVO_ON)) {
    target_servo = ActuatorControlMode::SERVO_ON;
  } else if (mode == value_of(ActuatorControlMode::SERVO_OFF)) {
    target_servo = ActuatorControlMode::SERVO_OFF;
  } else {
    select_drive_mode(mode);
  }
}

}  // namespace velmora_core
