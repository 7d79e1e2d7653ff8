// The DIC variant of the simple walker: every observation scale 1.0 and a damping of a quarter of
// the stiffness. Actor qv1/simple/cpg_stack_dic_actor.pt, (1, 430) -> (1, 10).
#pragma once

#include "velmora_qvx/algorithm/cpg_stack_variants.hpp"

namespace velmora_qvx::algorithm::qv1::simple {

class AlgorithmQV1SimpleRLCPGStackDICControlModel : public CpgStackWalker {
 public:
  // ControlModelConfigError when the settings cannot work; the actor is loaded by the first
  // warm-up tick.
  explicit AlgorithmQV1SimpleRLCPGStackDICControlModel(const CpgStackWalkSettings& settings = {})
      : CpgStackWalker(kSimpleCpgStackDic, settings) {}
};

}  // namespace velmora_qvx::algorithm::qv1::simple
