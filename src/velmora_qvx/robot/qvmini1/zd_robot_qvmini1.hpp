// The QVMini1 base model on the 29-joint template: the QV2 base model under the QVMini1 name and
// type code, with no task of its own.
#pragma once

#include "velmora_qvx/robot/humanoid29/humanoid29_robot.hpp"

namespace velmora_qvx::robot::qvmini1 {

class RobotQVMini1 : public humanoid29::Humanoid29Robot {
 public:
  RobotQVMini1() : humanoid29::Humanoid29Robot(humanoid29::variant_qvmini1()) {}

 protected:
  explicit RobotQVMini1(const humanoid29::Humanoid29Variant& variant)
      : humanoid29::Humanoid29Robot(variant) {}
};

}  // namespace velmora_qvx::robot::qvmini1
