// Ankle linkage solver of the T2 legs.
#pragma once

#include "velmora_qvx/algorithm/qv1/linkage/linkage_solvers.hpp"

#include <string_view>

namespace velmora_qvx::algorithm::qv1::zd_parallel_ankle_qv1_t2 {

using qv1::radian_to_rotation_matrix;
using qv1::single_radian_rotation_matrix;

// One ankle with a weight set per leg (a side word other than "left" or "right" keeps
// nothing). On both legs the upper actuator drives the long rod. forward returns pitch before
// roll, inverse takes pitch first; both throw LinkageSolveError and return nothing on failure.
class ParallelAnkle : public AnkleLinkage {
 public:
  explicit ParallelAnkle(std::string_view type);
};

}  // namespace velmora_qvx::algorithm::qv1::zd_parallel_ankle_qv1_t2
