/*
 * Builds the robot through RobotTORVI::create when the text is exactly "T1"; an empty text gives
 * null.
 */
#include "velmora_qvx/robot/qvmini1/qvmini1.hpp"

namespace velmora_qvx::robot::qvmini1 {

std::shared_ptr<humanoid29::Humanoid29Robot> create_qvmini1_robot(std::string_view mechanism) {
  if (mechanism == "T1") return velmora_core::RobotTORVI::create<RobotQVMini1T1>();
  return nullptr;
}

}  // namespace velmora_qvx::robot::qvmini1
