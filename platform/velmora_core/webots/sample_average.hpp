// Averages over the last N samples, with storage fixed when the window is set: pushing a sample
// never allocates. Before the window is full the mean is over the samples present.
#pragma once

#include <cstddef>
#include <vector>

#include <Eigen/Core>

namespace velmora_core::webots {

class SampleAverage {
 public:
  // Empties the window and fixes its length and the width of a sample (allocates).
  void reset(std::size_t length, std::size_t width);
  // Called every tick: no allocation, no blocking, no I/O.
  void push(const Eigen::Ref<const Eigen::VectorXd>& sample);
  // Arithmetic mean of the samples present (zeros when empty).
  // Called every tick: no allocation, no blocking, no I/O.
  void mean(Eigen::Ref<Eigen::VectorXd> out) const;
  std::size_t size() const { return count_; }
  std::size_t length() const { return static_cast<std::size_t>(samples_.cols()); }

 protected:
  Eigen::MatrixXd samples_;  // one column per slot
  std::size_t next_ = 0;
  std::size_t count_ = 0;
};

// Mean of unit quaternions (x, y, z, w). q and -q are one orientation, so every sample is first
// brought into the hemisphere of the newest sample, and the mean is renormalised: a sign flip of
// the sensor's output never collapses the average towards zero.
class QuaternionAverage : public SampleAverage {
 public:
  void reset(std::size_t length) { SampleAverage::reset(length, 4); }
  // Called every tick: no allocation, no blocking, no I/O.
  void mean(Eigen::Ref<Eigen::VectorXd> out) const;
};

}  // namespace velmora_core::webots
