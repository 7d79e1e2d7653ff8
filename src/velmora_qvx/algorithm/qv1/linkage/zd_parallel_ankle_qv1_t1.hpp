// Ankle linkage solver of the T1 legs, which the T1V2 and T1V3 revisions use as well.
#pragma once

#include "velmora_qvx/algorithm/qv1/linkage/linkage_solvers.hpp"

#include <string_view>

namespace velmora_qvx::algorithm::qv1::zd_parallel_ankle_qv1_t1 {

using qv1::radian_to_rotation_matrix;
using qv1::single_radian_rotation_matrix;

// One ankle. A side word other than "left" or "right" keeps only the weight set, which
// both legs share. On both legs the upper actuator drives the long rod. forward returns pitch
// before roll, inverse takes pitch first; both throw LinkageSolveError and return nothing on
// failure.
class ParallelAnkle : public AnkleLinkage {
 public:
  explicit ParallelAnkle(std::string_view type);
};

}  // namespace velmora_qvx::algorithm::qv1::zd_parallel_ankle_qv1_t1
