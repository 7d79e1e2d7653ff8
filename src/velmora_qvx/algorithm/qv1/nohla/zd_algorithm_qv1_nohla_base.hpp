// The nohla configuration of the QV1 robot drives 23 of its 32 joints: both legs, the three
// waist joints and each arm's shoulder pitch, roll, yaw and elbow; not the head, not the wrists.
#pragma once

#include "velmora_core/algorithm_base.hpp"

namespace velmora_qvx::algorithm::qv1::nohla {

// 23 joints mapped to robot joints 0-14, 18-21, 25-28, the knees-bent nohla pose, plain
// position drive, STAGE_INIT. It has no run.
class AlgorithmQV1NohlaBaseControlModel : public velmora_core::AlgorithmBase {
 public:
  AlgorithmQV1NohlaBaseControlModel();
};

}  // namespace velmora_qvx::algorithm::qv1::nohla
