// The nohla stand controller of the QV2 robot: the 21 nohla joints from the measured pose to
// the nohla stand pose in 2.0 s, with per-joint PD gains and a 29-joint whole-body pose for the
// owner. Its class name repeats the QV1 controller's; the namespace tells them apart.
#pragma once

#include "velmora_qvx/algorithm/staged_stand_controller.hpp"

namespace velmora_qvx::algorithm::qv2::nohla {

class AlgorithmQV1NohlaStandControlModel : public StagedStandController {
 public:
  // settings.dt: the owner's control period; std::invalid_argument unless positive and finite.
  explicit AlgorithmQV1NohlaStandControlModel(const velmora_core::StandSettings& settings);
};

}  // namespace velmora_qvx::algorithm::qv2::nohla
