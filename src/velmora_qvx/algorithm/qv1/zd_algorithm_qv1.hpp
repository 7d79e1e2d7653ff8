// The whole-body control models of the QV1 robot (32 joints): the base, whose tables every
// whole-body model starts from, and which tasks that need no model register as theirs.
#pragma once

#include "velmora_core/algorithm_base.hpp"

namespace velmora_qvx::algorithm::qv1 {

// 32 joints, the knees-bent default pose, every joint controlled, plain position drive. It has
// no run: it computes nothing.
class AlgorithmQV1BaseControlModel : public velmora_core::AlgorithmBase {
 public:
  AlgorithmQV1BaseControlModel();
};

}  // namespace velmora_qvx::algorithm::qv1
