#pragma once

#include <Eigen/Core>

#include <array>

namespace velmora_qvx::algorithm::qv1::state_estimator {

// Spatial 6-vector of the estimator: rotational part first (elements 0..2), translational part
// second (elements 3..5). The dynamics library orders its spatial vectors the other way round;
// the estimator reorders at that boundary.
using Vector6d = Eigen::Matrix<double, 6, 1>;

// Spatial state of one body (the base or a foot) as the estimator sees it.
struct State {
  Vector6d pos = Vector6d::Zero();   // angles (rad), then position (m)
  Vector6d vel = Vector6d::Zero();   // angular rate (rad/s), then linear velocity (m/s)
  Vector6d acc = Vector6d::Zero();   // angular, then linear acceleration
  Vector6d tor = Vector6d::Zero();   // wrench: moment (N·m), then force (N)
  Vector6d dtau = Vector6d::Zero();  // change of `tor` during the last cycle
  // Stance flags, element 0 the left foot, element 1 the right foot.
  std::array<bool, 2> contact_state{false, false};
};

}  // namespace velmora_qvx::algorithm::qv1::state_estimator
