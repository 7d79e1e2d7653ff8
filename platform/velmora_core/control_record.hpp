// The per-joint command record a client hands to the control loop, and the published state.
#pragma once

#include <cstdint>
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

// One reader's copy of the whole published state, entries in key order (the state dictionary's),
// refreshed in place (RobotTORVI::copy_state). The keys change only when the state gains an
// entry (at start-up; entries are never removed), so a reader that resolves what it needs of
// them when they change looks nothing up while they stay.
struct StateSnapshot {
  std::vector<std::string> keys;
  std::vector<std::vector<double>> values;  // values[i] is the entry of keys[i]
  std::uint64_t layout = 0;                 // which key set `keys` holds; 0: none yet
};

}  // namespace velmora_core
