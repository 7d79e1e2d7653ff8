/*
 * Checks a three-axis filter whose constructor sets the noise and input matrices and whose
 * filter(u, z) predicts from the input u, corrects with the observation z and returns the new
 * estimate. The estimate Xk and covariance Pk start at zero and carry over between calls, while
 * Xk_, Pk_ and Kk stay empty until a call fills them. The tests go from a fresh object through one
 * step to long runs, and end with a step that throws halfway.
 */
#include "velmora_qvx/algorithm/qv1/state_estimator/kalman_filter.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

namespace velmora_qvx::algorithm::qv1::state_estimator {
namespace {

TEST(KalmanFilter, ConstructionGivesVerticalProcessNoise55TimesTheHorizontal) {
  const KalmanFilter f(0.001, 0.01, 3, 0.0025);
  // The expected values equal sys_noise * dt * 9.81 on the vertical axis, 0.001 * 0.0025 * 9.81 =
  // 2.4525e-5, and that divided by 55 on the horizontal ones, 4.4590909e-7.
  EXPECT_NEAR(f.Q(0, 0), 4.4590909e-7, 1e-14);
  EXPECT_NEAR(f.Q(1, 1), 4.4590909e-7, 1e-14);
  EXPECT_NEAR(f.Q(2, 2), 2.4525e-5, 1e-17);
  EXPECT_TRUE((f.Q - f.Q.diagonal().asDiagonal().toDenseMatrix()).isZero(0.0));
  EXPECT_TRUE(f.R.isApprox(0.01 * Eigen::Matrix3d::Identity()));
  EXPECT_TRUE(f.B.isApprox(0.0025 * Eigen::Matrix3d::Identity()));
  EXPECT_TRUE(f.Xk.isZero(0.0));
  EXPECT_TRUE(f.Pk.isZero(0.0));
  EXPECT_FALSE(f.Xk_ || f.Pk_ || f.Kk);
}

TEST(KalmanFilter, RejectsAStateSizeOtherThanThree) {
  for (const int n : {0, 2, 4}) {
    EXPECT_THROW(KalmanFilter(0.001, 0.01, n, 0.0025), std::invalid_argument) << n;
  }
}

TEST(KalmanFilter, FirstStepGainsAndEstimate) {
  struct Case {
    double sys_noise, mea_noise, dt, gain_xy, gain_z;
  };
  const Case cases[] = {
      {0.001, 0.01, 0.0025, 4.458892e-5, 0.0024465},
      {0.002, 0.02, 0.005, 0.00008917387, 0.004881058},
  };
  const Eigen::Vector3d u(1.0, -2.0, 3.0);
  const Eigen::Vector3d z(0.5, 0.25, -1.0);
  for (const Case& c : cases) {
    KalmanFilter f(c.sys_noise, c.mea_noise, 3, c.dt);
    const Eigen::Vector3d x = f.filter(u, z);
    const Eigen::Vector3d gain(c.gain_xy, c.gain_xy, c.gain_z);
    for (int i = 0; i < 3; ++i) {
      // Pk is zero before the first step, so the gain is Q / (Q + R): for z in the first case
      // 2.4525e-5 / 0.010024525 = 0.0024465.
      EXPECT_NEAR((*f.Kk)(i, i), gain(i), gain(i) * 1e-5) << c.dt << " axis " << i;
      const double predicted = c.dt * u(i);
      EXPECT_NEAR(x(i), predicted + (*f.Kk)(i, i) * (z(i) - predicted), 1e-15);
    }
    EXPECT_TRUE(f.Pk_->isApprox(f.Q));
    EXPECT_EQ(x, f.Xk);
  }
}

TEST(KalmanFilter, GainsSettleAndAConstantObservationIsReached) {
  KalmanFilter f(0.001, 0.01, 3, 0.0025);
  const Eigen::Vector3d z(0.3, -0.2, 0.1);
  for (int i = 0; i < 20000; ++i) f.filter(Eigen::Vector3d::Zero(), z);
  // Once settled, the predicted variance p solves p * p = q * (p + r). With q = 4.459e-7 and r =
  // 0.01, p is about 6.70e-5 and the gain p / (p + r) about 0.006655.
  EXPECT_NEAR((*f.Kk)(0, 0), 0.006655, 5e-7);
  EXPECT_NEAR((*f.Kk)(1, 1), 0.006655, 5e-7);
  EXPECT_NEAR((*f.Kk)(2, 2), 0.04831, 5e-6);
  EXPECT_TRUE(f.Xk.isApprox(z, 1e-12));
}

// With identity models and diagonal noises each axis is its own scalar filter; a coupling
// term anywhere (a transposed product, a full inverse gone wrong) breaks this.
TEST(KalmanFilter, AxesFollowIndependentScalarRecursions) {
  const double dt = 0.0025;
  const double r = 0.01;
  KalmanFilter f(0.001, r, 3, dt);
  const Eigen::Vector3d q = f.Q.diagonal();
  Eigen::Vector3d x = Eigen::Vector3d::Zero();
  Eigen::Vector3d p = Eigen::Vector3d::Zero();
  std::mt19937 rng(3);
  std::normal_distribution<double> n(0.0, 1.0);
  for (int step = 0; step < 300; ++step) {
    const Eigen::Vector3d u(n(rng), n(rng), n(rng));
    const Eigen::Vector3d z(n(rng), n(rng), n(rng));
    f.filter(u, z);
    for (int i = 0; i < 3; ++i) {
      const double p_pred = p(i) + q(i);
      const double k = p_pred / (p_pred + r);
      const double x_pred = x(i) + dt * u(i);
      x(i) = x_pred + k * (z(i) - x_pred);
      p(i) = (1.0 - k) * p_pred;
    }
  }
  EXPECT_TRUE(f.Xk.isApprox(x, 1e-12));
  EXPECT_TRUE(f.Pk.isApprox(p.asDiagonal().toDenseMatrix(), 1e-12));
}

TEST(KalmanFilter, SingularInnovationFailsAfterStoringThePrediction) {
  KalmanFilter f(0.0, 0.0, 3, 0.0025);
  // Zero noises and a zero starting Pk make the innovation covariance the zero matrix, which has
  // no inverse. The prediction 0.0025 * 1 is already stored when the step throws, while Kk stays
  // empty and Xk keeps its old value.
  EXPECT_THROW(f.filter(Eigen::Vector3d(1, 1, 1), Eigen::Vector3d(2, 2, 2)), std::domain_error);
  ASSERT_TRUE(f.Xk_);
  EXPECT_TRUE(f.Xk_->isApprox(Eigen::Vector3d::Constant(0.0025)));
  EXPECT_TRUE(f.Pk_);
  EXPECT_FALSE(f.Kk);
  EXPECT_TRUE(f.Xk.isZero(0.0));
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1::state_estimator
