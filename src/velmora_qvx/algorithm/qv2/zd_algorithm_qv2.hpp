// The whole-body control models of the QV2 robot (29 joints).
#pragma once

#include "velmora_core/algorithm_base.hpp"

namespace velmora_qvx::algorithm::qv2 {

// 29 joints, a zero default pose, every joint controlled, plain position drive. It has no run.
class AlgorithmQV2BaseControlModel : public velmora_core::AlgorithmBase {
 public:
  AlgorithmQV2BaseControlModel();
};

}  // namespace velmora_qvx::algorithm::qv2
