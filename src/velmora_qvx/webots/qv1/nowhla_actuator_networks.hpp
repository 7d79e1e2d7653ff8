// The learned actuator models of the nowhla bridge's output stage: networks that predict the
// torque a joint actuator produces from the recent history of its position error and velocity,
// in place of the PD law.
//
//   per-group mode (as the bridge is built): one network per group of joints, every non-idle
//     step, on the shared history input (one row per joint: the last 3 position errors, then the
//     last 3 velocities, oldest first); group 0 drives the hip rolls (joints 0 and 6), groups 1-3
//     drive no joint, group 4 is the PD law for every other joint.
//   single-network mode: one network for all joints on every second non-idle step (the steps
//     between repeat the last torques), "mlp" (history of 8 errors and 8 velocities per joint) or
//     "lstm" (the newest error and velocity, with a recurrent state kept between runs); its
//     torques are negated (`actuator_direction` -1).
//
// Networks are TorchScript files of fixed names in one configured folder (by default
// `<network directory>/actuators`, see nohla_rl_walker.hpp); every file the mode names is loaded
// at construction, those of groups that drive no joint too.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velmora_qvx/webots/sim_bridge.hpp"

namespace velmora_qvx::webots::qv1 {

struct ActuatorNetworkSettings {
  bool use_actuator_network = false;          // single-network mode (preferred when set)
  std::string actuator_network_type = "mlp";  // of the single network: "mlp" or "lstm"
  bool use_actuator_networks = true;          // per-group mode
  // Absolute folder of the network files; empty: `<default network directory>/actuators`.
  std::filesystem::path directory{};
};

// The file names, in loading order.
inline constexpr const char* kSingleActuatorNetworkFile = "mlp_jit_96h2k_8_50000.pt";
inline constexpr const char* kGroupActuatorNetworkFiles[4] = {
    "mlp_74D217_3_20000_32_0417.pt", "mlp_57D394_3_20000_32_0413.pt",
    "mlp_96h2k_3_20000_32_0413.pt", "mlp_96h2k_3_10000_0413.pt"};

class NowhlaActuatorNetworks final : public ActuatorTorqueModel {
 public:
  // Loads the networks of the mode. std::invalid_argument "actuator network type is not
  // supported" for a type the mode cannot run; std::runtime_error naming the file when one
  // cannot be loaded.
  NowhlaActuatorNetworks(const ActuatorNetworkSettings& settings, int joints);
  ~NowhlaActuatorNetworks() override;

  void torques(const Eigen::VectorXd& target, const Eigen::VectorXd& q, const Eigen::VectorXd& qd,
               const velmora_core::webots::PdTables& tables, Eigen::VectorXd& torque) override;

  bool use_actuator_network;
  std::string actuator_network_type;
  bool use_actuator_networks;
  int actuator_run_decimation = 2;
  long long actuator_run_count = 0;
  double actuator_direction = -1.0;
  int actuator_network_input_size = 0;  // columns of the history input (16 or 6; 0 for lstm)
  std::vector<std::string> actuator_networks_types{"mlp", "mlp", "mlp", "mlp", "pd"};
  std::vector<std::vector<int>> actuator_match_indexes;
  std::vector<double> actuator_directions;
  std::vector<std::filesystem::path> loaded_files;  // in loading order

  // The input the networks see, row-major (joints x columns; lstm: joints x 2).
  std::vector<float> network_input() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int joints_;
  Eigen::VectorXd group_torque_;
};

}  // namespace velmora_qvx::webots::qv1
