// A learned walker of a body's interface, run on a network the program gives: the stand-in for a
// body whose trained walker this system does not hold yet, so that its bridge runs end to end.
// It keeps the interface constants of the walker it stands in for (joint count, default pose,
// command ranges, PD gains, drive flags, encoder outputs); the behaviour is the network's.
//
// One call of run:
//   - the first call warms up: the default pose is the target;
//   - afterwards the network runs on the 1st, (d+1)-th, ... call (d = `decimation`), and the
//     calls between repeat its last targets.
// A network run: the command is clipped into the ranges, the observation
//   [command (3), quaternion x y z w (4), base linear velocity (3), base rates (3),
//    joint positions minus default pose (n), joint velocities (n)]           (13 + 2n values)
// goes through the TorchScript network as one (1, 13 + 2n) row, which returns (1, n) actions, or
// (1, n + 4) with the encoder estimate in the last four; the targets are default + 0.25 x action.
// A zero network therefore holds the default pose.
#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velmora_qvx/webots/bridge_walking_model.hpp"
#include "velmora_qvx/webots/sim_bridge.hpp"

namespace velmora_qvx::webots {

enum class StandInDrive {
  PD_TORQUE,    // torque flags SET (the airtime and CPG-stack walkers)
  PD_POSITION,  // only the PD-position flags SET (the nowhla encoder walkers)
};

struct StandInWalkerTable {
  std::string name;  // the walker stood in for, for messages
  std::vector<double> default_pose;
  std::array<double, 3> command_maximum;  // ranges are [-max, max]
  std::vector<double> kp, kd;             // empty when the walker carries no gains
  StandInDrive drive = StandInDrive::PD_TORQUE;
  bool encoder = false;  // the network also returns the encoder estimate
};

// The interface constants of the system's walkers (their trained networks are not part of it).
StandInWalkerTable simple_airtime_walker_table();
StandInWalkerTable simple_cpg_stack_walker_table();
StandInWalkerTable simple_cpg_stack_dic_walker_table();
StandInWalkerTable lower_limb_cpg_stack_walker_table();
StandInWalkerTable nowhla_walk_encoder_walker_table();
StandInWalkerTable nowhla_stair_encoder_walker_table();

class StandInWalker final : public BridgeWalkingModel, public velmora_core::AlgorithmBase {
 public:
  // Loads the network (std::runtime_error naming the file when it cannot be loaded or does not
  // map a (1, 13 + 2n) row to (1, n) or (1, n + 4) values); `decimation` >= 1.
  StandInWalker(StandInWalkerTable table, int decimation, const std::filesystem::path& network);
  ~StandInWalker() override;

  velmora_core::AlgorithmBase& algorithm() override { return *this; }
  std::array<double, 3> command_maximum() const override { return table_.command_maximum; }
  void use_walk_gait_phase_ratio() override { walk_gait_phase_ratio = true; }
  velmora_core::FunctionResult run(const BridgeWalkInput& input, BridgeWalkOutput& output) override;
  const WalkPolicyInputs* last_inputs() const override { return ran_ ? &inputs_ : nullptr; }

  int decimation;
  long long call_count = 0;
  bool walk_gait_phase_ratio = false;

  // Writes a network that maps (1, 13 + 2n) rows to zeros of (1, n) (or (1, n + 4) with the
  // encoder estimate), which holds the default pose.
  static void save_zero_network(const std::filesystem::path& file, int joints, bool encoder);

 private:
  struct Network;
  StandInWalkerTable table_;
  std::unique_ptr<Network> network_;
  std::vector<double> targets_;
  std::array<double, 4> encoder_{};
  WalkPolicyInputs inputs_;
  bool ran_ = false;
};

// Builds the stand-in walker of each walker row of the bridges, with the zero networks of
// `network_folder` (written there on first use): for programs that run the walking bridges
// before their trained walkers exist.
WalkerFactory stand_in_walker_factory(const std::filesystem::path& network_folder);

// Writes stand-in networks for the trained walkers and actuator models that the system loads from
// a network folder: the walking policies' (algorithm/stand_in_networks.hpp: zero actions, the
// walkers hold their default poses) and `actuators/` (the nowhla group networks: the hip-roll
// network applies the hip rolls' PD law to the newest error and velocity, the three others
// return zeros).
void write_stand_in_networks(const std::filesystem::path& folder);

}  // namespace velmora_qvx::webots
