// Lower-limb walker copy 2: the lower-limb walker's design with the frame led by the angular rate,
// no stand-command hold, joint rates x 0.1. Actor
// qv1/lower_limb/qv1_lower_limb_cpg_stack_actor_2.pt, (1, 490) -> (1, 12). The three copies share
// the class name; the namespace tells them apart.
#pragma once

#include "velmora_qvx/algorithm/cpg_stack_variants.hpp"

namespace velmora_qvx::algorithm::qv1::lower_limb::zd_algorithm_qv1_lower_limb_rl_walk_cpg_stack_2 {

class AlgorithmQV1LowerLimbRLCPGStackControlModel : public CpgStackWalker {
 public:
  // ControlModelConfigError when the settings cannot work; the actor is loaded by the first
  // warm-up tick.
  explicit AlgorithmQV1LowerLimbRLCPGStackControlModel(const CpgStackWalkSettings& settings = {})
      : CpgStackWalker(kLowerLimbCpgStack2, settings) {}
};

}  // namespace
   // velmora_qvx::algorithm::qv1::lower_limb::zd_algorithm_qv1_lower_limb_rl_walk_cpg_stack_2
