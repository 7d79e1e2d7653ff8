// First-order recursive low-pass filter whose input weight comes from a cutoff frequency, a
// damping ratio and a time step through a tangent pre-warp:
//   gamma = t / (1 + t),  t = tan(pi * cutoff * damping * dt)
//   output = gamma * input + (1 - gamma) * previous output
// The damping ratio scales the cutoff (the effective cutoff is cutoff * damping). gamma lies in
// (0, 1) only while pi * cutoff * damping * dt < pi / 2; beyond that the filter is unstable, and
// it is used as computed.
#pragma once

#include <Eigen/Core>
#include <vector>

namespace velmora_qvx::tools {

// alpha = 2 pi fc zeta (rad/s), beta = tan(alpha dt / 2), gamma = beta / (1 + beta).
struct LowPassWeights {
  double alpha;
  double beta;
  double gamma;
};
LowPassWeights low_pass_weights(double cutoff_freq, double damping_ratio, double dt);

// The filter on double-precision arrays of one or two dimensions (a one-dimensional shape {n}
// is an n x 1 column). Inputs of any scalar type are widened to double.
class LowPassFilterNumpy {
 public:
  LowPassFilterNumpy(double cutoff_freq, double damping_ratio, double dt,
                     std::vector<Eigen::Index> shape);

  // One step. An input whose shape differs from the state's throws std::invalid_argument and
  // leaves the state as it was.
  template <class Derived>
  Eigen::ArrayXXd filter(const Eigen::DenseBase<Derived>& input) {
    Eigen::ArrayXXd in = input.derived().template cast<double>().array();
    return step(in);
  }

  const Eigen::ArrayXXd& prev_output() const { return prev_output_; }

  const double cutoff_freq;
  const double damping_ratio;
  const double dt;
  const std::vector<Eigen::Index> shape;
  const double alpha;
  const double beta;
  const double gamma;

 private:
  Eigen::ArrayXXd step(const Eigen::ArrayXXd& input);
  Eigen::ArrayXXd prev_output_;
};

}  // namespace velmora_qvx::tools
