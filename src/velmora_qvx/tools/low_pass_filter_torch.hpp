// The low-pass filter of low_pass_filter.hpp on tensors, kept in a library of its own so that
// only the walking policy and this filter's demonstration pull libtorch in.
#pragma once

#include <ATen/core/Tensor.h>

#include <cstdint>
#include <vector>

#include "velmora_qvx/tools/low_pass_filter.hpp"

namespace velmora_qvx::tools {

// The filter on tensors: the state is a tensor of the library's default element type (single
// precision) on the CPU, so single-precision inputs give single-precision outputs; gamma stays a
// double scalar. Shapes follow the tensor library's broadcasting; its errors reach the caller
// and leave the state unchanged.
class LowPassFilterTorch {
 public:
  LowPassFilterTorch(double cutoff_freq, double damping_ratio, double dt,
                     std::vector<int64_t> shape);

  at::Tensor filter(const at::Tensor& input);

  const at::Tensor& prev_output() const { return prev_output_; }

  const double cutoff_freq;
  const double damping_ratio;
  const double dt;
  const std::vector<int64_t> shape;
  const double alpha;
  const double beta;
  const double gamma;

 private:
  at::Tensor prev_output_;
};

// One stateless step with a weight given by the caller; changes neither argument.
at::Tensor torch_low_pass_filter(const at::Tensor& input, const at::Tensor& prev_output,
                                 double gamma);

// The demonstration: 100 steps of the free function at weight 0.1 from zeros of shape (1, 23)
// on the input sin(0.1 i) · ones, each logged as "output_data = " with the output and the
// seconds the step took.
void low_pass_filter_demo();

}  // namespace velmora_qvx::tools
