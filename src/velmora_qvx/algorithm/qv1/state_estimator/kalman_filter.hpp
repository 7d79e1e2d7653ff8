#pragma once

#include <Eigen/Core>

#include <optional>

namespace velmora_qvx::algorithm::qv1::state_estimator {

// Linear Kalman filter over three states. In the estimator the state is the base's linear
// velocity: the input is the IMU linear acceleration, integrated over one period, the
// observation the leg-kinematics velocity relative to the stance foot.
class KalmanFilter {
 public:
  // `n_state` must be 3: the state, input and observation are three-element columns.
  // Throws std::invalid_argument otherwise.
  KalmanFilter(double sys_noise, double mea_noise, int n_state, double dt);

  // One predict-and-update step; returns the new estimate (also kept in `Xk`).
  // Throws std::domain_error when H·Pk_·Hᵀ + R is singular; `Xk_` and `Pk_` are then already
  // stored while `Xk` and `Pk` keep their previous values.
  Eigen::Vector3d filter(const Eigen::Vector3d& pre, const Eigen::Vector3d& obs);

  double sys_noise;
  double mea_noise;
  int n_states;
  Eigen::Matrix3d A;
  Eigen::Matrix3d B;
  Eigen::Matrix3d H;
  Eigen::Matrix3d Q;
  Eigen::Matrix3d R;
  Eigen::Matrix3d E;
  Eigen::Matrix3d Pk;
  Eigen::Vector3d Xk;
  std::optional<Eigen::Vector3d> Xk_;
  std::optional<Eigen::Matrix3d> Pk_;
  std::optional<Eigen::Matrix3d> Kk;
};

}  // namespace velmora_qvx::algorithm::qv1::state_estimator
