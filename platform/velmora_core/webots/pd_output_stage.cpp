/*
 * Computes joint torques in two separate steps, the PD law and then the clipping, so a caller can
 * use or inspect the unclipped torque in between.
 */
#include "velmora_core/webots/pd_output_stage.hpp"

#include <algorithm>
#include <stdexcept>

namespace velmora_core::webots {

namespace {

// The output must already have the right length too; otherwise Eigen would resize it on assignment
// and allocate within a tick.
void check_lengths(const Eigen::VectorXd& target, const Eigen::VectorXd& q,
                   const Eigen::VectorXd& qd, const PdTables& t, const Eigen::VectorXd& torque) {
  const auto n = target.size();
  if (q.size() != n || qd.size() != n || t.kp.size() != n || t.kd.size() != n ||
      t.min.size() != n || t.max.size() != n || torque.size() != n) {
    throw std::invalid_argument(
        "PD output stage: target, measurements, gains, bounds and torques differ in length");
  }
}

}  // namespace

void pd_torque(const Eigen::VectorXd& target, const Eigen::VectorXd& q, const Eigen::VectorXd& qd,
               const PdTables& tables, Eigen::VectorXd& torque) {
  check_lengths(target, q, qd, tables, torque);
  // With kp 100, an error of 0.1, kd 2 and a speed of 1, the torque is 10 - 2 = 8.
  torque = tables.kp.cwiseProduct(target - q) - tables.kd.cwiseProduct(qd);
}

void clip_torque(const PdTables& tables, Eigen::VectorXd& torque) {
  if (tables.min.size() != torque.size() || tables.max.size() != torque.size()) {
    throw std::invalid_argument("PD output stage: bounds and torques differ in length");
  }
  for (Eigen::Index i = 0; i < torque.size(); ++i) {
    // max(min, min(max, x)), in that order, as the bridges clip.
    torque[i] = std::max(tables.min[i], std::min(tables.max[i], torque[i]));
  }
}

}  // namespace velmora_core::webots
