// The per-joint command record a client hands to the control loop, and the published state.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "velmora_core/predefine.hpp"

namespace velmora_core {

// One entry per joint in the robot's joint order (extra entries past the last joint are
// ignored). Angles in degrees, torques in N·m, currents in A; modes are JointControlMode numbers.
struct ControlRecord {
  std::vector<int> control_mode;
  std::vector<double> position;
  std::vector<double> velocity;
  std::vector<double> effort;
  std::vector<double> current;
  std::vector<double> position_control_kp;
  std::vector<double> velocity_control_kp;
  std::vector<double> velocity_control_ki;
  std::vector<double> pd_control_kp;
  std::vector<double> pd_control_kd;

  // A record of `n` joints, every mode NONE and every value 0.
  static ControlRecord zeros(std::size_t n);

  // Empty when the record can drive `number_of_joint` joints: every list long enough, every
  // value finite, every mode a JointControlMode. Otherwise the reason, naming the first fault.
  std::string check(std::size_t number_of_joint) const;
};

bool is_joint_control_mode(int mode);

// Published robot state: key ("joint_position", "imu_quat", ...) to values.
using StateDict = std::map<std::string, std::vector<double>, std::less<>>;

}  // namespace velmora_core
