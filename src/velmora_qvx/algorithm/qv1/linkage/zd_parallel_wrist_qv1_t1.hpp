// Wrist linkage solver of the T1 arms (the T2 arms use the same solver).
#pragma once

#include "velmora_qvx/algorithm/qv1/linkage/linkage_solvers.hpp"

#include <string_view>

namespace velmora_qvx::algorithm::qv1::zd_parallel_wrist_qv1_t1 {

using qv1::radian_to_rotation_matrix;
using qv1::single_radian_rotation_matrix;

// One wrist: the lower actuator drives rod 1 (y = +8.48 mm), the upper actuator rod 2.
// forward returns roll before pitch; inverse takes roll before pitch.
class ParallelWrist : public WristLinkage {
 public:
  explicit ParallelWrist(std::string_view type);
};

}  // namespace velmora_qvx::algorithm::qv1::zd_parallel_wrist_qv1_t1
