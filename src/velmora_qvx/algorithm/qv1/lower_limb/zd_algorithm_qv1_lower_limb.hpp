// The lower-limb configuration of the QV1 robot: a model drives the twelve leg joints (robot
// joints 0-11); its task keeps the waist, head and arms at a fixed whole-body pose.
#pragma once

#include "velmora_core/algorithm_base.hpp"
#include "velmora_qvx/algorithm/staged_stand_controller.hpp"

namespace velmora_qvx::algorithm::qv1::lower_limb {

// 12 leg joints, the knees-bent pose, plain position drive, STAGE_INIT. It has no run; the
// lower-limb walking policies start from it.
class AlgorithmQV1LowerLimbBaseControlModel : public velmora_core::AlgorithmBase {
 public:
  AlgorithmQV1LowerLimbBaseControlModel();
};

// The legs from the measured pose to the knees-bent stand pose in 2.0 s, with leg PD gains
// derived from a torque at an angle: kp = torque / angle (rad), kd = kp / 20.
class AlgorithmQV1LowerLimbStandControlModel : public StagedStandController {
 public:
  // settings.dt: the owner's control period; std::invalid_argument unless positive and finite.
  explicit AlgorithmQV1LowerLimbStandControlModel(const velmora_core::StandSettings& settings);
};

}  // namespace velmora_qvx::algorithm::qv1::lower_limb
