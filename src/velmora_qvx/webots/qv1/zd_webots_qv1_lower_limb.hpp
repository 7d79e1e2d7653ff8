// The lower-limb simulation bridge of the QV1 (the 12 leg joints): tasks IDLE, STAND and
// RL_CPG_STACK. The walking policy is called every simulator step and runs every 20 / sim_dt-th
// call (steps of 1 to 20 ms); the stick command is scaled by its range maxima; its gains become
// the output stage's at every walking step. The output stage drives each joint as the model in
// charge flags it.
#pragma once

#include <memory>

#include "velmora_qvx/webots/qv1/walking_bridge_options.hpp"

namespace velmora_qvx::webots::qv1 {

enum class WebotsQV1LowerLimbTask : int {
  IDLE = static_cast<int>(velmora_core::webots::WebotsRobotTask::IDLE),
  STAND = 1,
  RL_CPG_STACK = 4,
};

class WebotsQV1LowerLimb final : public SimBridge {
 public:
  // std::invalid_argument for a step longer than 20 ms.
  explicit WebotsQV1LowerLimb(
      double sim_dt,
      std::shared_ptr<SimBackend> simulator = velmora_core::webots::connected_simulator(),
      WalkingBridgeOptions options = {});

  BridgeWalkingModel& rl_cpg_stack_algorithm_model() { return walking_model(0); }
  int decimation = 0;
};

}  // namespace velmora_qvx::webots::qv1
