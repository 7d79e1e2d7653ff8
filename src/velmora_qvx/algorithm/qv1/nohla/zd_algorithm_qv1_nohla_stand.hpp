// The nohla stand controller of the QV1 robot: the 23 nohla joints from the measured pose to the
// nohla stand pose in 2.0 s. It also carries the per-joint PD gains and the 32-joint whole-body
// pose with which the nohla stand tasks program the robot, the nine undriven joints included.
#pragma once

#include "velmora_qvx/algorithm/staged_stand_controller.hpp"

namespace velmora_qvx::algorithm::qv1::nohla {

class AlgorithmQV1NohlaStandControlModel : public StagedStandController {
 public:
  // settings.dt: the owner's control period; std::invalid_argument unless positive and finite.
  explicit AlgorithmQV1NohlaStandControlModel(const velmora_core::StandSettings& settings);
};

}  // namespace velmora_qvx::algorithm::qv1::nohla
