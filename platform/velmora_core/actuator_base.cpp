#include "velmora_core/actuator_base.hpp"

namespace velmora_core {

void ActuatorBase::set_target_control_mode(int mode) {
  switch (mode) {
    case value_of(ActuatorControlMode::SERVO_ON):
      target_servo = ActuatorControlMode::SERVO_ON;
      return;
    case value_of(ActuatorControlMode::SERVO_OFF):
      target_servo = ActuatorControlMode::SERVO_OFF;
      return;
    case value_of(JointControlMode::NONE):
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

}  // namespace velmora_core
