// Wrist linkage solver of the T2 arms: the T1 arms' solver, same geometry and weights.
#pragma once

#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_wrist_qv1_t1.hpp"

namespace velmora_qvx::algorithm::qv1::zd_parallel_wrist_qv1_t2 {

using qv1::radian_to_rotation_matrix;
using qv1::single_radian_rotation_matrix;
using zd_parallel_wrist_qv1_t1::ParallelWrist;

}  // namespace velmora_qvx::algorithm::qv1::zd_parallel_wrist_qv1_t2
