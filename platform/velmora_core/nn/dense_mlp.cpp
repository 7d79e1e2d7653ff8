#include "velmora_core/nn/dense_mlp.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace velmora_core::nn {

DenseMlp::DenseMlp(std::vector<Layer> layers) : layers_(std::move(layers)) {
  if (layers_.empty()) throw std::invalid_argument("DenseMlp: no layer");
  for (std::size_t k = 0; k < layers_.size(); ++k) {
    const auto& l = layers_[k];
    if (l.weight.size() == 0)
      throw std::invalid_argument(fmt::format("DenseMlp: layer {} is empty", k));
    if (l.bias.size() != 0 && l.bias.size() != l.weight.rows()) {
      throw std::invalid_argument(fmt::format("DenseMlp: layer {} has {} outputs and {} biases", k,
                                              l.weight.rows(), l.bias.size()));
    }
    if (k > 0 && layers_[k - 1].weight.rows() != l.weight.cols()) {
      throw std::invalid_argument(
          fmt::format("DenseMlp: layer {} gives {} values, layer {} takes {}", k - 1,
                      layers_[k - 1].weight.rows(), k, l.weight.cols()));
    }
    rows_.emplace_back(Eigen::VectorXf::Zero(l.weight.rows()));
  }
}

void DenseMlp::forward(std::span<const float> input, std::span<float> output) {
  const Eigen::Map<const Eigen::VectorXf> x0(input.data(), static_cast<Eigen::Index>(input.size()));
  for (std::size_t k = 0; k < layers_.size(); ++k) {
    const auto& l = layers_[k];
    auto& y = rows_[k];
    if (k == 0) {
      y.noalias() = l.weight * x0;
    } else {
      y.noalias() = l.weight * rows_[k - 1];
    }
    if (l.bias.size() != 0) y += l.bias;
    switch (l.activation) {
      case Activation::none:
        break;
      case Activation::elu: {
        const float neg = l.alpha * l.scale;
        for (auto& v : y) v = v <= 0.0f ? (std::exp(v * l.input_scale) - 1.0f) * neg : v * l.scale;
        break;
      }
      case Activation::relu:
        for (auto& v : y) v = v < 0.0f ? 0.0f : v;  // NaN passes, as in the network library
        break;
      case Activation::tanh:
        y = y.array().tanh();
        break;
    }
  }
  const auto& last = rows_.back();
  std::copy(last.data(), last.data() + last.size(), output.data());
}

}  // namespace velmora_core::nn
