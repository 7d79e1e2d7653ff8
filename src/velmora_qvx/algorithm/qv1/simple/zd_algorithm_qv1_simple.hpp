// The simple configuration of the QV1 robot: a model drives ten leg joints, the hip roll, hip
// yaw, hip pitch, knee and ankle pitch of each leg (robot joints 0-4 and 6-10); not the ankle
// rolls, the waist, the head or the arms.
#pragma once

#include "velmora_core/algorithm_base.hpp"
#include "velmora_qvx/algorithm/staged_stand_controller.hpp"

namespace velmora_qvx::algorithm::qv1::simple {

// 10 joints, the knees-bent pose, plain position drive, STAGE_INIT. It has no run; the simple
// walking policies start from it.
class AlgorithmQV1SimpleBaseControlModel : public velmora_core::AlgorithmBase {
 public:
  AlgorithmQV1SimpleBaseControlModel();
};

// The ten joints from the measured pose to the knees-bent stand pose in 2.0 s.
class AlgorithmQV1SimpleStandControlModel : public StagedStandController {
 public:
  // settings.dt: the owner's control period; std::invalid_argument unless positive and finite.
  explicit AlgorithmQV1SimpleStandControlModel(const velmora_core::StandSettings& settings);
};

}  // namespace velmora_qvx::algorithm::qv1::simple
