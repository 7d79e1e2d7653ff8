// The nohla simulation bridge of the QV1 (23 joints: legs, waist, shoulders and elbows): tasks
// IDLE, STAND and RL_WALK. The walking policy (the nohla walker) is called every simulator step
// and runs every 10 / sim_dt-th call (a 10 ms policy period; steps of 1 to 10 ms); the stick
// command is scaled by 0.7 m/s, 0.7 m/s and 0.35 rad/s per unit; the bridge keeps its own gains.
// The output stage drives each joint as the model in charge flags it.
#pragma once

#include <memory>

#include "velmora_qvx/webots/qv1/walking_bridge_options.hpp"

namespace velmora_qvx::webots::qv1 {

enum class WebotsQV1NohlaTask : int {
  IDLE = static_cast<int>(velmora_core::webots::WebotsRobotTask::IDLE),
  STAND = 1,
  RL_WALK = 2,
};

class WebotsQV1Nohla final : public SimBridge {
 public:
  // std::invalid_argument for a step longer than 10 ms; the walker's errors (its network
  // files) as it throws them.
  explicit WebotsQV1Nohla(
      double sim_dt,
      std::shared_ptr<SimBackend> simulator = velmora_core::webots::connected_simulator(),
      WalkingBridgeOptions options = {});

  BridgeWalkingModel& rl_walk_algorithm_model() { return walking_model(0); }
  int decimation = 0;
};

// The nohla walker of the QV1 (trained networks from the network directory) as a bridge model.
WalkerFactory nohla_walker_factory(std::optional<std::filesystem::path> network_directory);

}  // namespace velmora_qvx::webots::qv1
