#include "velmora_core/nn/dense_mlp.hpp"

#include <immintrin.h>

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace velmora_core::nn {

namespace {

// The sum of the eight lanes.
__attribute__((target("avx2,fma"))) inline float sum8(__m256 v) {
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 quarter = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(quarter, _mm_shuffle_ps(quarter, quarter, 1)));
}

// y = W x for a row-major W (rows x cols), with 8-wide fused multiply-adds: four rows share each
// load of x. The build targets the baseline x86-64 (SSE2); this kernel is compiled for AVX2 and
// FMA as well and chosen at run time where the processor has them. Its sums run in another
// order than the baseline's, which changes results at single-precision rounding only.
__attribute__((target("avx2,fma"))) void matvec_avx2(const float* w, Eigen::Index rows,
                                                     Eigen::Index cols, const float* x, float* y) {
  const Eigen::Index wide = cols - cols % 8;
  Eigen::Index r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float* w0 = w + r * cols;
    const float* w1 = w0 + cols;
    const float* w2 = w1 + cols;
    const float* w3 = w2 + cols;
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
           a3 = _mm256_setzero_ps();
    for (Eigen::Index c = 0; c < wide; c += 8) {
      const __m256 xv = _mm256_loadu_ps(x + c);
      a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + c), xv, a0);
      a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w1 + c), xv, a1);
      a2 = _mm256_fmadd_ps(_mm256_loadu_ps(w2 + c), xv, a2);
      a3 = _mm256_fmadd_ps(_mm256_loadu_ps(w3 + c), xv, a3);
    }
    float s0 = sum8(a0), s1 = sum8(a1), s2 = sum8(a2), s3 = sum8(a3);
    for (Eigen::Index c = wide; c < cols; ++c) {
      s0 += w0[c] * x[c];
      s1 += w1[c] * x[c];
      s2 += w2[c] * x[c];
      s3 += w3[c] * x[c];
    }
    y[r] = s0;
    y[r + 1] = s1;
    y[r + 2] = s2;
    y[r + 3] = s3;
  }
  for (; r < rows; ++r) {
    const float* wr = w + r * cols;
    __m256 a = _mm256_setzero_ps();
    for (Eigen::Index c = 0; c < wide; c += 8) {
      a = _mm256_fmadd_ps(_mm256_loadu_ps(wr + c), _mm256_loadu_ps(x + c), a);
    }
    float sum = sum8(a);
    for (Eigen::Index c = wide; c < cols; ++c) sum += wr[c] * x[c];
    y[r] = sum;
  }
}

bool has_avx2_fma() {
  static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return has;
}

// y = W x on the widest kernel this processor runs.
void matvec(const DenseMlp::Matrix& weight, const float* x, Eigen::VectorXf& y) {
  if (has_avx2_fma()) {
    matvec_avx2(weight.data(), weight.rows(), weight.cols(), x, y.data());
  } else {
    y.noalias() = weight * Eigen::Map<const Eigen::VectorXf>(x, weight.cols());
  }
}

}  // namespace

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
  for (std::size_t k = 0; k < layers_.size(); ++k) {
    const auto& l = layers_[k];
    auto& y = rows_[k];
    matvec(l.weight, k == 0 ? input.data() : rows_[k - 1].data(), y);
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
