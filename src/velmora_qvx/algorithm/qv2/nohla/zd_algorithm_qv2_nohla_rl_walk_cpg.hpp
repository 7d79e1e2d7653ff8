// The QV2 copy of the nohla walking policy: 21 joints (legs, waist yaw, shoulders and elbows),
// a 295-value observation and no encoder, so the base velocity and height the actor sees are
// the caller's. Network: qv2/nohla/actor.pt (1, 295) -> (1, 21). Its class name keeps the QV1
// word; the namespace tells it apart.
#pragma once

#include "velmora_qvx/algorithm/nohla_rl_walker.hpp"

namespace velmora_qvx::algorithm::qv2::nohla {

class AlgorithmQV1NohlaRLWalkCPGControlModel : public NohlaRLWalker {
 public:
  // ControlModelConfigError or NetworkLoadError when the settings or the network do not fit.
  // The encoder path of the settings is not used.
  explicit AlgorithmQV1NohlaRLWalkCPGControlModel(const NohlaWalkSettings& settings);
};

}  // namespace velmora_qvx::algorithm::qv2::nohla
