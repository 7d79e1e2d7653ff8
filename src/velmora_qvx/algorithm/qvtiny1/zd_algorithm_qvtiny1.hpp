// The control-model base of the QVTiny1 robot: 29 joints, zero default pose, every joint driven by
// plain position control (see small_humanoid_models.hpp).
#pragma once

#include "velmora_qvx/algorithm/small_humanoid_models.hpp"

namespace velmora_qvx::algorithm::qvtiny1 {

class AlgorithmQVTiny1BaseControlModel : public SmallHumanoidBaseControlModel {
 public:
  AlgorithmQVTiny1BaseControlModel() = default;
};

}  // namespace velmora_qvx::algorithm::qvtiny1
