// Base of dexterous-hand actuators: a hand known by an identifier (its address for networked
// ones).
#pragma once

#include <string>

namespace velmora_core {

class ActuatorDexHand {
 public:
  explicit ActuatorDexHand(std::string id) : id(std::move(id)) {}
  virtual ~ActuatorDexHand() = default;
  ActuatorDexHand(const ActuatorDexHand&) = delete;
  ActuatorDexHand& operator=(const ActuatorDexHand&) = delete;

  const std::string id;
};

}  // namespace velmora_core
