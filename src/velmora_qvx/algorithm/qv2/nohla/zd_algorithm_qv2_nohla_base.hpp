// The nohla configuration of the QV2 robot drives 21 of its 29 joints: both legs, the waist yaw
// joint and each arm's shoulder pitch, roll, yaw and elbow; not the head, not the wrists.
#pragma once

#include "velmora_core/algorithm_base.hpp"

namespace velmora_qvx::algorithm::qv2::nohla {

// 21 joints mapped to robot joints 0-12, 15-18, 22-25 (the reading that fits its default pose,
// the same map the QV2 nohla walker and stand controller use), a shallow knees-bent default
// pose, plain position drive, STAGE_INIT. It has no run.
class AlgorithmQV2NohlaBaseControlModel : public velmora_core::AlgorithmBase {
 public:
  AlgorithmQV2NohlaBaseControlModel();
};

}  // namespace velmora_qvx::algorithm::qv2::nohla
