// The learned walking policy of the QV1 lower-limb configuration: the twelve leg joints, gait
// timing from the gait generator (two steps per policy tick), a 49-value frame led by the command,
// ten frames stacked, a stand command held 0.8 s before the stand pattern. Actor
// qv1/lower_limb/qv1_lower_limb_cpg_stack_actor.pt, (1, 490) -> (1, 12).
#pragma once

#include "velmora_qvx/algorithm/cpg_stack_variants.hpp"

namespace velmora_qvx::algorithm::qv1::lower_limb {

class AlgorithmQV1LowerLimbRLCPGStackControlModel : public CpgStackWalker {
 public:
  // ControlModelConfigError when the settings cannot work; the actor is loaded by the first
  // warm-up tick.
  explicit AlgorithmQV1LowerLimbRLCPGStackControlModel(const CpgStackWalkSettings& settings = {})
      : CpgStackWalker(kLowerLimbCpgStack, settings) {}
};

}  // namespace velmora_qvx::algorithm::qv1::lower_limb
