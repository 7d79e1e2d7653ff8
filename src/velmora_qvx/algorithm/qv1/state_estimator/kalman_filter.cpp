#include "velmora_qvx/algorithm/qv1/state_estimator/kalman_filter.hpp"

#include <Eigen/LU>

#include <stdexcept>
#include <string>

namespace velmora_qvx::algorithm::qv1::state_estimator {

namespace {

constexpr double kGravity = 9.81;
// The horizontal process noise is this many times smaller than the vertical one.
constexpr double kHorizontalNoiseDivisor = 55.0;

}  // namespace

KalmanFilter::KalmanFilter(double sys_noise_, double mea_noise_, int n_state, double dt)
    : sys_noise(sys_noise_), mea_noise(mea_noise_), n_states(n_state) {
  if (n_state != 3) {
    throw std::invalid_argument("KalmanFilter: n_state must be 3, got " + std::to_string(n_state));
  }
  A.setIdentity();
  B = dt * Eigen::Matrix3d::Identity();
  H.setIdentity();
  Q = Eigen::Matrix3d::Identity() * (sys_noise * dt * kGravity / kHorizontalNoiseDivisor);
  Q(2, 2) = sys_noise * dt * kGravity;
  R = mea_noise * Eigen::Matrix3d::Identity();
  E.setIdentity();
  Pk.setZero();
  Xk.setZero();
}

Eigen::Vector3d KalmanFilter::filter(const Eigen::Vector3d& pre, const Eigen::Vector3d& obs) {
  // Copies first: the caller may pass one of this filter's own fields.
  const Eigen::Vector3d u = pre;
  const Eigen::Vector3d z = obs;
  Xk_ = A * Xk + B * u;
  Pk_ = A * Pk * A.transpose() + Q;
  const Eigen::Matrix3d S = H * *Pk_ * H.transpose() + R;
  Eigen::Matrix3d S_inv;
  double det = 0.0;
  bool invertible = false;
  // Only an exactly singular matrix fails, as an LU inverse would.
  S.computeInverseAndDetWithCheck(S_inv, det, invertible, 0.0);
  if (!invertible) {
    throw std::domain_error("Singular matrix");
  }
  Kk = *Pk_ * H.transpose() * S_inv;
  Xk = *Xk_ + *Kk * (z - H * *Xk_);
  // The short covariance form, not the Joseph form: the gains depend on it.
  Pk = (E - *Kk * H) * *Pk_;
  return Xk;
}

}  // namespace velmora_qvx::algorithm::qv1::state_estimator
