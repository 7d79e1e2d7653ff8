// The QV2 base model: IMUs and actuators from the configuration (actuator.ip, actuator.type),
// the base joint directions; registers the stand and PD stand tasks. The robot selection builds
// the T1 revision, never this class.
#pragma once

#include "velmora_qvx/robot/humanoid29/humanoid29_robot.hpp"

namespace velmora_qvx::robot::qv2 {

class RobotQV2 : public humanoid29::Humanoid29Robot {
 public:
  RobotQV2() : humanoid29::Humanoid29Robot(humanoid29::variant_qv2()) {}

 protected:
  explicit RobotQV2(const humanoid29::Humanoid29Variant& variant)
      : humanoid29::Humanoid29Robot(variant) {}
};

}  // namespace velmora_qvx::robot::qv2
