// Wrist linkage solver of the T3 arms.
#pragma once

#include "velmora_qvx/algorithm/qv1/linkage/linkage_solvers.hpp"

#include <string_view>

namespace velmora_qvx::algorithm::qv1::zd_parallel_wrist_qv1_t3 {

using qv1::radian_to_rotation_matrix;
using qv1::single_radian_rotation_matrix;

// One wrist: the lower actuator drives linkage 1 (y = +12 mm), the upper actuator linkage 2.
// forward returns roll before pitch; inverse takes roll before pitch.
class ParallelWrist : public WristLinkage {
 public:
  explicit ParallelWrist(std::string_view type);
};

}  // namespace velmora_qvx::algorithm::qv1::zd_parallel_wrist_qv1_t3
