// The QVTiny1 base model on the 29-joint template: the QVMini1 base model under the QVTiny1 name
// and type code.
#pragma once

#include "velmora_qvx/robot/humanoid29/humanoid29_robot.hpp"

namespace velmora_qvx::robot::qvtiny1 {

class RobotQVTiny1 : public humanoid29::Humanoid29Robot {
 public:
  RobotQVTiny1() : humanoid29::Humanoid29Robot(humanoid29::variant_qvtiny1()) {}

 protected:
  explicit RobotQVTiny1(const humanoid29::Humanoid29Variant& variant)
      : humanoid29::Humanoid29Robot(variant) {}
};

}  // namespace velmora_qvx::robot::qvtiny1
