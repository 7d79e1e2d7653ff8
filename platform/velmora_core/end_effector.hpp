// End effectors (hands, feet as a robot models them) and the group refreshed each cycle. Each
// reports six values per quantity (position x, y, z and orientation; velocity; wrench).
#pragma once

#include <array>
#include <memory>
#include <vector>

#include "velmora_core/joint.hpp"

namespace velmora_core {

class EndEffectorBase {
 public:
  explicit EndEffectorBase(std::vector<std::shared_ptr<JointRotary>> joints = {})
      : joints(std::move(joints)) {}
  virtual ~EndEffectorBase() = default;

  std::vector<std::shared_ptr<JointRotary>> joints;
  std::array<double, 6> measured_position{};
  std::array<double, 6> measured_velocity{};
  std::array<double, 6> measured_kinetic{};

  // Refreshes the readings; the base has no model and keeps zeros.
  virtual FunctionResult update() { return FunctionResult::SUCCESS; }
};

class EndEffectorBaseGroup {
 public:
  explicit EndEffectorBaseGroup(std::vector<std::shared_ptr<EndEffectorBase>> end_effectors = {})
      : end_effectors(std::move(end_effectors)) {}

  std::vector<std::shared_ptr<EndEffectorBase>> end_effectors;

  FunctionResult update() {
    FunctionResult result = FunctionResult::SUCCESS;
    for (const auto& e : end_effectors) {
      if (e && e->update() != FunctionResult::SUCCESS) result = FunctionResult::FAIL;
    }
    return result;
  }
};

}  // namespace velmora_core
