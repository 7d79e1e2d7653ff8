/*
 * Keeps the latest samples as columns of a fixed matrix used as a ring, and averages them on
 * request. Order within the ring does not matter to the sums; only the quaternion mean looks up
 * the newest sample.
 */
#include "velmora_core/webots/sample_average.hpp"

#include <stdexcept>

namespace velmora_core::webots {

void SampleAverage::reset(std::size_t length, std::size_t width) {
  if (length == 0) throw std::invalid_argument("an averaging window needs at least one sample");
  samples_ =
      Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(width), static_cast<Eigen::Index>(length));
  next_ = 0;
  count_ = 0;
}

void SampleAverage::push(const Eigen::Ref<const Eigen::VectorXd>& sample) {
  if (sample.size() != samples_.rows()) {
    throw std::invalid_argument("sample width does not match the averaging window");
  }
  samples_.col(static_cast<Eigen::Index>(next_)) = sample;
  // Once the window is full, next_ points at the oldest sample, which the next push overwrites.
  next_ = (next_ + 1) % length();
  if (count_ < length()) ++count_;
}

void SampleAverage::mean(Eigen::Ref<Eigen::VectorXd> out) const {
  out.setZero();
  if (count_ == 0) return;
  // The filled slots are the first `count_` columns until the window wraps, then all of them.
  for (std::size_t i = 0; i < count_; ++i) out += samples_.col(static_cast<Eigen::Index>(i));
  out /= static_cast<double>(count_);
}

void QuaternionAverage::mean(Eigen::Ref<Eigen::VectorXd> out) const {
  out.setZero();
  if (count_ == 0) return;
  // Adding the length before subtracting avoids unsigned wraparound: next_ 0 with length 4 gives
  // slot 3.
  const std::size_t newest = (next_ + length() - 1) % length();
  const Eigen::Vector4d reference = samples_.col(static_cast<Eigen::Index>(newest));
  for (std::size_t i = 0; i < count_; ++i) {
    const auto q = samples_.col(static_cast<Eigen::Index>(i));
    if (q.dot(reference) < 0.0) {
      out -= q;
    } else {
      out += q;
    }
  }
  const double norm = out.norm();
  if (norm > 1e-12) {
    out /= norm;
  } else {
    // A sum this close to zero has no usable direction, so the newest sample stands in.
    out = reference;
  }
}

}  // namespace velmora_core::webots
