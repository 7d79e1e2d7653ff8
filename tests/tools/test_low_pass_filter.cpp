#include "velmora_qvx/tools/low_pass_filter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>

namespace velmora_qvx::tools {
namespace {

TEST(LowPassWeights, MatchTheNohlaPolicyFilters) {
  struct Case {
    double cutoff, damping, dt, beta, gamma;
  };
  // The policy's 30 Hz and 50 Hz filters at a 0.01 s policy period.
  const Case cases[] = {{30, 0.707, 0.01, 0.786301, 0.440184},
                        {50, 0.707, 0.01, 1.0 / (1.0 / 0.668560 - 1.0), 0.668560}};
  for (const auto& c : cases) {
    const auto w = low_pass_weights(c.cutoff, c.damping, c.dt);
    EXPECT_NEAR(w.alpha, 2 * std::numbers::pi * c.cutoff * c.damping, 1e-12);
    EXPECT_NEAR(w.beta, c.beta, 5e-6) << c.cutoff;
    EXPECT_NEAR(w.gamma, c.gamma, 5e-7) << c.cutoff;
    LowPassFilterNumpy array_filter(c.cutoff, c.damping, c.dt, {3});
    EXPECT_EQ(array_filter.gamma, w.gamma);
  }
}

// For a constant input c the n-th output is c (1 - (1 - gamma)^n): the first step is exactly
// gamma c, and the state is what was returned.
TEST(LowPassFilterNumpy, StepResponseOfAConstant) {
  LowPassFilterNumpy filter(30, 0.707, 0.01, {2, 3});
  Eigen::ArrayXXd input = Eigen::ArrayXXd::Constant(2, 3, 2.5);
  input(1, 2) = -4.0;
  for (int n = 1; n <= 40; ++n) {
    const Eigen::ArrayXXd out = filter.filter(input);
    const double factor = 1.0 - std::pow(1.0 - filter.gamma, n);
    EXPECT_TRUE(out.isApprox(input * factor, 1e-12)) << "step " << n;
    if (n == 1) {
      EXPECT_TRUE((out == filter.gamma * input).all());
    }
    EXPECT_TRUE((filter.prev_output() == out).all());
  }
}

// Steady-state gain of a sinusoid, measured by correlating the output over whole periods,
// against the analytic response of the one-pole filter |H| = gamma / |1 - (1 - gamma) e^{-jwT}|:
// slow signals pass, fast ones are attenuated, monotonically in between.
TEST(LowPassFilterNumpy, FrequencyResponseOfThePolicyVelocityFilter) {
  const double dt = 0.01;
  struct Case {
    double frequency_hz, min_gain, max_gain;
  };
  const Case cases[] = {
      {0.5, 0.999, 1.0}, {5.0, 0.96, 0.97}, {20.0, 0.70, 0.71}, {45.0, 0.50, 0.51}};
  double previous_gain = 1.0;
  for (const auto& c : cases) {
    LowPassFilterNumpy filter(50, 0.707, dt, {1});
    const double w = 2 * std::numbers::pi * c.frequency_hz;
    const int settle = 2000, measured = 2000;  // 20 s each: whole periods for every case
    double in_phase = 0.0, quadrature = 0.0;
    for (int k = 0; k < settle + measured; ++k) {
      Eigen::ArrayXXd x(1, 1);
      x(0, 0) = std::sin(w * k * dt);
      const double y = filter.filter(x)(0, 0);
      if (k >= settle) {
        in_phase += y * std::sin(w * k * dt);
        quadrature += y * std::cos(w * k * dt);
      }
    }
    const double gain = 2.0 / measured * std::hypot(in_phase, quadrature);
    const std::complex<double> z = std::exp(std::complex<double>(0, -w * dt));
    const double expected = filter.gamma / std::abs(1.0 - (1.0 - filter.gamma) * z);
    EXPECT_NEAR(gain, expected, 1e-6) << c.frequency_hz;
    EXPECT_GE(gain, c.min_gain) << c.frequency_hz;
    EXPECT_LE(gain, c.max_gain) << c.frequency_hz;
    EXPECT_LT(gain, previous_gain) << c.frequency_hz;
    previous_gain = gain;
  }
}

TEST(LowPassFilterNumpy, WidensSinglePrecisionAndRefusesAnotherShape) {
  LowPassFilterNumpy filter(30, 0.707, 0.01, {1, 2});
  Eigen::ArrayXXf input(1, 2);
  input << 1.0f, 0.1f;
  const Eigen::ArrayXXd out = filter.filter(input);
  EXPECT_EQ(out(0, 1), filter.gamma * static_cast<double>(0.1f));

  const Eigen::ArrayXXd before = filter.prev_output();
  EXPECT_THROW(filter.filter(Eigen::ArrayXXd::Ones(2, 1)), std::invalid_argument);
  EXPECT_TRUE((filter.prev_output() == before).all());
}

}  // namespace
}  // namespace velmora_qvx::tools
