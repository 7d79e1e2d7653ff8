// A stack of fully connected layers evaluated one row at a time, the way a policy runs inside
// the control tick. The network library's batched product repacks every weight matrix on each
// call, which for a single row costs as much as the arithmetic; here the weights are held once,
// as the matrix-vector product reads them, and every intermediate row lives in a buffer made at
// construction, so a pass allocates nothing and takes no lock.
//
//   DenseMlp mlp({{w0, b0, DenseMlp::Activation::elu}, {w1, b1}});   // w: (out, in)
//   mlp.forward(input, output);                                       // input.size() == inputs()
//
// The results equal the network library's forward of the same layers to single-precision
// rounding (the sums run in another order).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <Eigen/Core>

namespace at {
class Tensor;
}

namespace velmora_core::nn {

class DenseMlp {
 public:
  enum class Activation { none, elu, relu, tanh };
  using Matrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

  struct Layer {
    Matrix weight;         // (out, in)
    Eigen::VectorXf bias;  // (out); empty for a layer without bias
    Activation activation = Activation::none;
    // ELU: x > 0 ? scale x : alpha scale (exp(input_scale x) - 1)
    float alpha = 1.0f;
    float scale = 1.0f;
    float input_scale = 1.0f;
  };

  // std::invalid_argument when there is no layer, a layer is empty, a bias does not match its
  // layer or one layer's outputs are not the next one's inputs.
  explicit DenseMlp(std::vector<Layer> layers);

  std::int64_t inputs() const { return layers_.front().weight.cols(); }
  std::int64_t outputs() const { return layers_.back().weight.rows(); }
  std::size_t layer_count() const { return layers_.size(); }

  // One pass; `input` holds inputs() values and `output` outputs() values (checked by the
  // caller). Not for two threads at once: the intermediate rows are the object's own.
  void forward(std::span<const float> input, std::span<float> output);

 private:
  std::vector<Layer> layers_;
  std::vector<Eigen::VectorXf> rows_;  // the output row of every layer
};

// A weight (out, in) or bias tensor of the network library copied out as single precision.
DenseMlp::Matrix dense_matrix(const at::Tensor& weight);
Eigen::VectorXf dense_vector(const at::Tensor& bias);

}  // namespace velmora_core::nn
