// Construction options of the QV1 walking bridges.
#pragma once

#include <filesystem>
#include <optional>

#include "velmora_qvx/webots/sim_bridge.hpp"

namespace velmora_qvx::webots::qv1 {

struct WalkingBridgeOptions {
  // Builds every walking policy; empty: the walkers of the system for the body, on the trained
  // networks of the network directory.
  WalkerFactory walkers{};
  // Builds the policies of the walking tasks whose walker the system does not hold yet; empty:
  // construction says which walker is missing.
  WalkerFactory stand_in_walkers{};
  // Absolute folder that replaces the installed network directory for the system's walkers.
  std::optional<std::filesystem::path> network_directory{};
};

}  // namespace velmora_qvx::webots::qv1
