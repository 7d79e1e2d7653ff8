// The nowhla simulation bridge of the QV1 (20 joints: legs, shoulders and elbows): tasks IDLE,
// STAND, RL_WALK_ENCODER and RL_STAIR_ENCODER.
//
//   STAND            the nowhla stand controller every step (a move of 100 calls)
//   RL_WALK_ENCODER  the encoder walking policy on the 1st, 21st, 41st ... step of the task
//   RL_STAIR_ENCODER the encoder stair policy likewise, on flat ground (121 zero heights)
// (the system's nowhla encoder policies unless the options give other walkers).
// The per-task step counters are never reset. The policies see the base position, the averaged
// quaternion, the base velocity, the averaged rates, the joint positions and averaged joint
// velocities, with the command scaled by 0.7, 0.7 and 0.35 per unit of stick.
//
// Output: the PD law, or the learned actuator networks (nowhla_actuator_networks.hpp), clipped;
// joints flagged for position drive get their target, joints flagged for torque drive their
// torque, and joints the walking policies flag only for PD-position drive their torque too (else
// the walking tasks would command no motor at all). Entering a learned task switches recording
// on; the recorder then appends a row to each of the fourteen tables every step.
#pragma once

#include <memory>

#include "velmora_qvx/webots/qv1/nowhla_actuator_networks.hpp"
#include "velmora_qvx/webots/qv1/walking_bridge_options.hpp"

namespace velmora_qvx::webots::qv1 {

enum class WebotsQV1NowhlaTask : int {
  IDLE = static_cast<int>(velmora_core::webots::WebotsRobotTask::IDLE),
  STAND = 1,
  RL_WALK_ENCODER = 2,
  RL_STAIR_ENCODER = 3,
};

struct NowhlaBridgeOptions : WalkingBridgeOptions {
  ActuatorNetworkSettings actuators{};
};

class WebotsQV1Nowhla final : public SimBridge {
 public:
  explicit WebotsQV1Nowhla(
      double sim_dt,
      std::shared_ptr<SimBackend> simulator = velmora_core::webots::connected_simulator(),
      NowhlaBridgeOptions options = {});

  BridgeWalkingModel& rl_walk_encoder_algorithm_model() { return walking_model(0); }
  BridgeWalkingModel& rl_stair_encoder_algorithm_model() { return walking_model(1); }
  NowhlaActuatorNetworks& actuator_networks() { return *networks_; }
  static constexpr int kRunDecimation = 20;

 private:
  NowhlaActuatorNetworks* networks_ = nullptr;
};

// The system's nowhla encoder walking and stair policies (their checkpoints from the network
// directory of `options`, read by their first run) as bridge models.
WalkerFactory nowhla_walker_factory(const WalkingBridgeOptions& options);

}  // namespace velmora_qvx::webots::qv1
