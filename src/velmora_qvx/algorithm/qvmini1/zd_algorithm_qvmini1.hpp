// The control-model base of the QVMini1 robot: 29 joints, zero default pose, every joint driven by
// plain position control (see small_humanoid_models.hpp).
#pragma once

#include "velmora_qvx/algorithm/small_humanoid_models.hpp"

namespace velmora_qvx::algorithm::qvmini1 {

class AlgorithmQVMini1BaseControlModel : public SmallHumanoidBaseControlModel {
 public:
  AlgorithmQVMini1BaseControlModel() = default;
};

}  // namespace velmora_qvx::algorithm::qvmini1
