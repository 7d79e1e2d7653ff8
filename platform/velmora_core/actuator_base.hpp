// What every actuator object offers: readings refreshed by `upload`, targets sent by `download`.
// Units are the device's: degrees, degrees per second, its torque unit (N·m at the output for
// the smart actuators), amperes.
#pragma once

#include <string>

#include "velmora_core/control_targets.hpp"
#include "velmora_core/predefine.hpp"

namespace velmora_core {

class ActuatorBase : public ControlTargets {
 public:
  ActuatorBase() = default;
  virtual ~ActuatorBase() = default;
  ActuatorBase(const ActuatorBase&) = delete;
  ActuatorBase& operator=(const ActuatorBase&) = delete;

  // What it may be sent, in its units (control_targets.hpp): set by the robot that drives it.
  ActuatorRating rating;

  // Readings.
  double measured_position = 0.0;
  double measured_velocity = 0.0;
  double measured_kinetic = 0.0;
  double measured_current = 0.0;

  // Targets.
  ActuatorControlMode target_servo = ActuatorControlMode::NONE;  // NONE: leave as it is
  // Which target drives it (target_control_mode), the targets and the gains: the
  // ControlTargets fields (control_targets.hpp).

  // One numeric space for both enumerations: SERVO_ON and SERVO_OFF switch the servo, a joint
  // mode selects the drive mode, NONE (0) changes nothing. An unknown number is ignored.
  void set_target_control_mode(int mode);
  void set_target_control_mode(double mode) { set_target_control_mode(static_cast<int>(mode)); }
  void set_target_control_mode(ActuatorControlMode mode) {
    set_target_control_mode(value_of(mode));
  }
  void set_target_control_mode(JointControlMode mode) { set_target_control_mode(value_of(mode)); }

  // The target and gain setters are ControlTargets'.

  // Device I/O. The base has no device: both succeed and change nothing.
  virtual FunctionResult upload() { return FunctionResult::SUCCESS; }
  virtual FunctionResult download() { return FunctionResult::SUCCESS; }

  // Name for log lines (the address for networked devices).
  virtual std::string name() const { return "actuator"; }
};

}  // namespace velmora_core
