// The stand controller of the QV2 robot: all 29 joints from the measured pose to the stand pose
// (legs straight, shoulder rolls +-0.2, elbows -0.3) in 2.0 s.
#pragma once

#include "velmora_qvx/algorithm/staged_stand_controller.hpp"

namespace velmora_qvx::algorithm::qv2 {

class AlgorithmQV2StandControlModel : public StagedStandController {
 public:
  // settings.dt: the owner's control period; std::invalid_argument unless positive and finite.
  explicit AlgorithmQV2StandControlModel(const velmora_core::StandSettings& settings);
};

}  // namespace velmora_qvx::algorithm::qv2
