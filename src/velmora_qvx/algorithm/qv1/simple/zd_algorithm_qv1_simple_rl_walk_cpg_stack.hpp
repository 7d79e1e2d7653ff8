// The learned walking policy of the QV1 simple configuration: ten leg joints (no ankle rolls), one
// gait step per policy tick, a 43-value frame (command x [2, 2, 0.25], angular rate x 0.25, joint
// rates x 0.05), a measured base speed above 0.2 m/s keeping the walk pattern. Actor
// qv1/simple/cpg_stack_actor.pt, (1, 430) -> (1, 10).
#pragma once

#include "velmora_qvx/algorithm/cpg_stack_variants.hpp"

namespace velmora_qvx::algorithm::qv1::simple {

class AlgorithmQV1SimpleRLCPGStackControlModel : public CpgStackWalker {
 public:
  // ControlModelConfigError when the settings cannot work; the actor is loaded by the first
  // warm-up tick.
  explicit AlgorithmQV1SimpleRLCPGStackControlModel(const CpgStackWalkSettings& settings = {})
      : CpgStackWalker(kSimpleCpgStack, settings) {}
};

}  // namespace velmora_qvx::algorithm::qv1::simple
