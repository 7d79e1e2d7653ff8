// Neck linkage solver of the T2 head.
#pragma once

#include "velmora_qvx/algorithm/qv1/linkage/linkage_solvers.hpp"

namespace velmora_qvx::algorithm::qv1::zd_parallel_head_qv1_t2 {

using qv1::radian_to_rotation_matrix;
using qv1::single_radian_rotation_matrix;

// The parallel neck: l actuator (joint 15) on side 1, r actuator (joint 16) on side 2, no side
// of its own. forward returns pitch before roll, inverse takes pitch first.
class ParallelHead : public NeckLinkage {
 public:
  ParallelHead();
};

}  // namespace velmora_qvx::algorithm::qv1::zd_parallel_head_qv1_t2
