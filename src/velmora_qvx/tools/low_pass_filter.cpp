/*
 * Turns a cutoff, a damping ratio and a time step into one blending weight and runs a recursive
 * filter on double arrays with it. The weights are fixed at construction; after that only the
 * stored previous output changes. The public filter() widens its input and passes it to step(),
 * which checks the shape, blends and keeps the result for the next call.
 */
#include "velmora_qvx/tools/low_pass_filter.hpp"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace velmora_qvx::tools {

LowPassWeights low_pass_weights(double cutoff_freq, double damping_ratio, double dt) {
  // Evaluated in the order ((2 pi) fc) zeta so the weights are bit-identical to the reference.
  const double alpha = ((2.0 * std::numbers::pi) * cutoff_freq) * damping_ratio;
  // With cutoff 10, damping 1 and dt 0.01, alpha is 62.83, the tangent of 0.3142 is 0.3249, and
  // gamma becomes 0.3249 / 1.3249 = 0.245.
  const double beta = std::tan(alpha * dt / 2.0);
  return {alpha, beta, beta / (1.0 + beta)};
}

namespace {

Eigen::ArrayXXd zeros_of(const std::vector<Eigen::Index>& shape) {
  if (shape.empty() || shape.size() > 2) {
    throw std::invalid_argument("LowPassFilterNumpy: shape must have one or two dimensions");
  }
  for (const auto n : shape) {
    if (n < 0) throw std::invalid_argument("LowPassFilterNumpy: negative dimension");
  }
  // A zero state makes the first output gamma times the input.
  return Eigen::ArrayXXd::Zero(shape[0], shape.size() == 2 ? shape[1] : 1);
}

}  // namespace

// Members initialise in declaration order, so the weights and zeros_of() read finished members;
// shape_ is already moved from by then.
LowPassFilterNumpy::LowPassFilterNumpy(double cutoff_freq_, double damping_ratio_, double dt_,
                                       std::vector<Eigen::Index> shape_)
    : cutoff_freq(cutoff_freq_),
      damping_ratio(damping_ratio_),
      dt(dt_),
      shape(std::move(shape_)),
      alpha(low_pass_weights(cutoff_freq, damping_ratio, dt).alpha),
      beta(low_pass_weights(cutoff_freq, damping_ratio, dt).beta),
      gamma(low_pass_weights(cutoff_freq, damping_ratio, dt).gamma),
      prev_output_(zeros_of(shape)) {}

Eigen::ArrayXXd LowPassFilterNumpy::step(const Eigen::ArrayXXd& input) {
  if (input.rows() != prev_output_.rows() || input.cols() != prev_output_.cols()) {
    throw std::invalid_argument(
        "LowPassFilterNumpy: input of shape (" + std::to_string(input.rows()) + ", " +
        std::to_string(input.cols()) + ") does not match the state (" +
        std::to_string(prev_output_.rows()) + ", " + std::to_string(prev_output_.cols()) + ")");
  }
  Eigen::ArrayXXd output = gamma * input + (1.0 - gamma) * prev_output_;
  prev_output_ = output;
  return output;
}

}  // namespace velmora_qvx::tools
