// The stand controller of the QVTiny1 robot: all 29 joints from the measured pose to the stand pose
// (knees bent, shoulder rolls +-0.2, elbows -0.3) in 2.0 s (see small_humanoid_models.hpp).
#pragma once

#include "velmora_qvx/algorithm/small_humanoid_models.hpp"

namespace velmora_qvx::algorithm::qvtiny1 {

class AlgorithmQVTiny1StandControlModel : public SmallHumanoidStandControlModel {
 public:
  // settings.dt: the owner's control period; std::invalid_argument unless positive and finite.
  explicit AlgorithmQVTiny1StandControlModel(const velmora_core::StandSettings& settings)
      : SmallHumanoidStandControlModel(settings) {}
};

}  // namespace velmora_qvx::algorithm::qvtiny1
