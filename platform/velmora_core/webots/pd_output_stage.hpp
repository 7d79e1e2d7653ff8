// The PD torque law of the simulation bridges' output stages, in one place:
//
//   torque[i] = clip(kp[i] (target[i] - q[i]) - kd[i] q'[i], min[i], max[i])
//
// A kernel over the step's vectors (all of one length, in the bridge's joint order; rad, rad/s,
// N·m) and the gain and bound tables. The frame's own output step and every bridge's output
// stage use it; they differ only in which target they pass and which motors they command.
#pragma once

#include <Eigen/Core>

namespace velmora_core::webots {

struct PdTables {
  const Eigen::VectorXd& kp;   // N·m/rad
  const Eigen::VectorXd& kd;   // N·m·s/rad
  const Eigen::VectorXd& min;  // N·m
  const Eigen::VectorXd& max;  // N·m
};

// Writes the unclipped law into `torque`. Called every tick: no allocation, no blocking, no I/O.
// std::invalid_argument when the lengths differ (checked, as a bridge's tables are public).
void pd_torque(const Eigen::VectorXd& target, const Eigen::VectorXd& q, const Eigen::VectorXd& qd,
               const PdTables& tables, Eigen::VectorXd& torque);

// Clips each element into [min[i], max[i]] (a NaN torque stays NaN, so a broken law shows).
// Called every tick: no allocation, no blocking, no I/O.
void clip_torque(const PdTables& tables, Eigen::VectorXd& torque);

}  // namespace velmora_core::webots
