// The learned walking policy of the QV1 nohla configuration: 23 joints (legs, waist, shoulders
// and elbows), a 321-value observation, and a base-state encoder that estimates the base
// velocity and height from the last 50 policy ticks. Networks: qv1/nohla/actor.pt (1, 321) ->
// (1, 23) and encoder.pt (1, 3600) -> (1, 4).
#pragma once

#include "velmora_qvx/algorithm/nohla_rl_walker.hpp"

namespace velmora_qvx::algorithm::qv1::nohla {

class AlgorithmQV1NohlaRLWalkControlModel : public NohlaRLWalker {
 public:
  // ControlModelConfigError or NetworkLoadError when the settings or networks do not fit.
  explicit AlgorithmQV1NohlaRLWalkControlModel(const NohlaWalkSettings& settings);
};

}  // namespace velmora_qvx::algorithm::qv1::nohla
