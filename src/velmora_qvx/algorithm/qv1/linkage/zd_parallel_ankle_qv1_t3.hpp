// Ankle linkage solver of the T3 legs.
#pragma once

#include "velmora_qvx/algorithm/qv1/linkage/linkage_solvers.hpp"

#include <string_view>

namespace velmora_qvx::algorithm::qv1::zd_parallel_ankle_qv1_t3 {

using qv1::radian_to_rotation_matrix;
using qv1::single_radian_rotation_matrix;

// One ankle with its own geometry and weight set per leg; the upper actuator drives the crank
// pivoting 284 mm up the shank. forward returns pitch before roll, inverse takes pitch first.
// A side word other than "left" or "right" gives a solver that holds nothing: every operation
// on it throws LinkageNoSideError.
class ParallelAnkle : public AnkleLinkage {
 public:
  explicit ParallelAnkle(std::string_view type);
};

}  // namespace velmora_qvx::algorithm::qv1::zd_parallel_ankle_qv1_t3
