// Joints driven by one actuator each, and the group that refreshes and outputs them together.
//
// Conversions between the actuator's readings and the joint (degrees; `direction` is +1 or -1):
//   position  = direction * actuator_position / kinematic_reduction_ratio - home_position
//   velocity  = direction * actuator_velocity / kinematic_reduction_ratio
//   kinetic   = direction * actuator_kinetic * kinetic_reduction_ratio   (joint torque, N·m)
//   current   = direction * actuator_current
// and the inverse for targets. Position targets are clamped to [min_position, max_position].
//
// The mapping of each mode to the actuator's targets is control_targets.hpp's: PD mode hands the
// actuator its PD law in actuator units; POSITION_PSEUDO_PD drives the actuator's position loop
// with the loop gains the joint was given (from calculate_position_pseudo_pd_kp_kd).
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "velmora_core/actuator_base.hpp"
#include "velmora_core/control_targets.hpp"

namespace velmora_core {

class JointRotary : public ControlTargets {
 public:
  JointRotary(std::shared_ptr<ActuatorBase> actuator, double direction = 1.0,
              double home_position = 0.0, double min_position = -360.0, double max_position = 360.0,
              double kinematic_reduction_ratio = 1.0, double kinetic_reduction_ratio = 1.0);

  std::shared_ptr<ActuatorBase> actuator;
  double direction;
  double home_position;  // degrees; readings are relative to it from the next update on
  double min_position;
  double max_position;
  double reduction_ratio = 1.0;  // gear ratio, for the record; the conversions use the two below
  double kinematic_reduction_ratio;
  double kinetic_reduction_ratio;

  double measured_position = 0.0;
  double measured_velocity = 0.0;
  double measured_kinetic = 0.0;
  double measured_current = 0.0;

  // Mode, targets and gains, in joint units: the ControlTargets fields (control_targets.hpp).

  // Joint modes select the mode; SERVO_ON / SERVO_OFF go to the actuator; NONE and unknown
  // numbers change nothing.
  void set_target_control_mode(int mode);
  void set_target_control_mode(double mode) { set_target_control_mode(static_cast<int>(mode)); }
  void set_target_control_mode(JointControlMode mode) { set_target_control_mode(value_of(mode)); }
  void set_target_control_mode(ActuatorControlMode mode) {
    set_target_control_mode(value_of(mode));
  }
  // The target and gain setters are ControlTargets' (degrees, degrees per second, N·m, A);
  // the torque target also by its other name.
  void set_target_effort(double nm) { target_kinetic = nm; }

  // PD stiffness and damping -> (position-loop kp, velocity-loop kp) of a cascaded loop with the
  // same response: the velocity loop supplies the damping, the position loop the rest of the
  // stiffness. Without damping the position loop cannot be shaped: (0, 0).
  std::pair<double, double> calculate_position_pseudo_pd_kp_kd(double kp, double kd) const;

  // Refreshes the readings from the actuator's last readings.
  void update();
  // Writes this joint's mode, gains and target to the actuator (converted to its units).
  // Called every tick: no allocation, no blocking, no I/O.
  void output();

  double clamp_position(double deg) const { return transmission().clamp_position(deg); }
  JointTransmission transmission() const {
    return {direction,
            home_position,
            min_position,
            max_position,
            kinematic_reduction_ratio,
            kinetic_reduction_ratio};
  }
};

class ActuatorZDVDRGroup;

class JointGroup {
 public:
  JointGroup(std::vector<std::shared_ptr<JointRotary>> joints,
             std::shared_ptr<ActuatorZDVDRGroup> actuator_group = nullptr);

  std::vector<std::shared_ptr<JointRotary>> joints;
  std::shared_ptr<ActuatorZDVDRGroup> actuator_group;

  FunctionResult update();
  FunctionResult output();
};

}  // namespace velmora_core
