// The nowhla configuration of the QV1 robot: a model drives 20 joints, both legs and each arm's
// shoulder pitch, roll, yaw and elbow; not the waist, the head or the wrists. Unlike the other
// subset models it keeps the robot joint of each model joint in `index_of_joints_controlled`
// and has no `index_of_joints_real_robot`.
#pragma once

#include "velmora_core/algorithm_base.hpp"
#include "velmora_qvx/algorithm/staged_stand_controller.hpp"

namespace velmora_qvx::algorithm::qv1::nowhla {

// 20 joints, the whole-body stand pose at them, plain position drive. It has no run.
class AlgorithmQV1NowhlaBaseControlModel : public velmora_core::AlgorithmBase {
 public:
  AlgorithmQV1NowhlaBaseControlModel();
};

// The 20 joints from the measured pose to the stand pose over 100 calls, whatever the period at
// which it is called; its per-call log line has a blank before the percent sign.
class AlgorithmQV1NowhlaStandControlModel : public StagedStandController {
 public:
  AlgorithmQV1NowhlaStandControlModel();
};

}  // namespace velmora_qvx::algorithm::qv1::nowhla
