// The whole-body stand controller of the QV1 robot: all 32 joints from the measured pose to the
// whole-body stand pose in 2.0 s (the staged stand engine, timed by accumulated time).
#pragma once

#include "velmora_qvx/algorithm/staged_stand_controller.hpp"

namespace velmora_qvx::algorithm::qv1 {

class AlgorithmQV1StandControlModel : public StagedStandController {
 public:
  // settings.dt: the owner's control period; std::invalid_argument unless positive and finite.
  explicit AlgorithmQV1StandControlModel(const velmora_core::StandSettings& settings);
};

}  // namespace velmora_qvx::algorithm::qv1
