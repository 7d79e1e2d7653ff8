// The simple-legs simulation bridge of the QV1 (10 joints: hip roll, hip yaw, hip pitch, knee
// and ankle pitch of each leg): tasks IDLE, STAND, RL_AIRTIME, RL_CPG_STACK and
// RL_CPG_STACK_DIC, run by the system's airtime and CPG-stack walkers. The walking
// policies are called every simulator step and run every 20 / sim_dt-th call (a 20 ms policy
// period; steps of 1 to 20 ms); the stick command is scaled by each policy's range maxima, and the
// policy's gains become the output stage's at every walking step. The output stage drives each
// joint as the model in charge flags it: by position (stand) or by the clipped PD torque (walking).
#pragma once

#include <memory>

#include "velmora_qvx/webots/qv1/walking_bridge_options.hpp"

namespace velmora_qvx::webots::qv1 {

enum class WebotsQV1SimpleTask : int {
  IDLE = static_cast<int>(velmora_core::webots::WebotsRobotTask::IDLE),
  STAND = 1,
  RL_AIRTIME = 2,
  RL_CPG_STACK = 4,
  RL_CPG_STACK_DIC = 5,
};

class WebotsQV1Simple final : public SimBridge {
 public:
  // std::invalid_argument for a step longer than 20 ms (no whole policy step fits it).
  explicit WebotsQV1Simple(
      double sim_dt,
      std::shared_ptr<SimBackend> simulator = velmora_core::webots::connected_simulator(),
      WalkingBridgeOptions options = {});

  BridgeWalkingModel& rl_airtime_algorithm_model() { return walking_model(0); }
  BridgeWalkingModel& rl_cpg_stack_algorithm_model() { return walking_model(1); }
  BridgeWalkingModel& rl_cpg_stack_dic_algorithm_model() { return walking_model(2); }
  int decimation = 0;  // calls per policy step the policies were built with
};

// The system's airtime and CPG-stack walkers of the simple and lower-limb bodies (their networks
// from the network directory of `options`, read by their first warm-up call); any other row from
// `options.stand_in_walkers`.
WalkerFactory cpg_stack_walker_factory(const WalkingBridgeOptions& options);

}  // namespace velmora_qvx::webots::qv1
