// Base of gripper actuators: a gripper known by an identifier (its address for networked ones).
#pragma once

#include <string>

namespace velmora_core {

class ActuatorGripper {
 public:
  explicit ActuatorGripper(std::string id) : id(std::move(id)) {}
  virtual ~ActuatorGripper() = default;
  ActuatorGripper(const ActuatorGripper&) = delete;
  ActuatorGripper& operator=(const ActuatorGripper&) = delete;

  const std::string id;
};

}  // namespace velmora_core
