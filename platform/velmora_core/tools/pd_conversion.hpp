// The framework's joint-gain conversion: joint-side PD gains to the gains an actuator's own
// position loop takes.
//
// A joint gain kp is in N·m/rad and kd in N·m·s/rad at the joint. The drive closes its loop on
// the motor side: its position error is in motor degrees and its output is a current in A. With
// the model's motor torque constant Kt (N·m/A) and gear ratio N, one joint radian is
// N·180/π motor degrees and one ampere gives Kt·N joint N·m, so
//   kp_actuator = kp · π / (180 · Kt · N²)   in A per motor degree,
//   kd_actuator = kd · π / (180 · Kt · N²)   in A per motor degree per second.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "velmora_core/predefine.hpp"

namespace velmora_core::tools {

// One joint's actuator model and gains.
struct PdGain {
  ActuatorZDVDRType type;
  double kp;
  double kd;

  bool operator==(const PdGain&) const = default;
};

// Joint name -> gains, in row order.
using PdTable = std::vector<std::pair<std::string, PdGain>>;

// The constants of an actuator model the conversion needs.
struct ActuatorModel {
  double torque_constant;  // N·m/A on the motor shaft
  double gear_ratio;       // motor turns per output turn
};

// std::invalid_argument for a value that is no member of the enumeration.
ActuatorModel actuator_model(ActuatorZDVDRType type);

// Each row with its gains in the actuator's units (see above), same names, order and models.
PdTable pd_conversion_dict(const PdTable& joint_gains);

// "{'type': 'VDR_TYPE_19D664', 'kp': 0.5, 'kd': 0.05}", the text of a converted entry.
std::string to_string(const PdGain& gain);

}  // namespace velmora_core::tools
