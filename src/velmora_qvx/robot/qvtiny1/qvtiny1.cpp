/*
 * Compares the mechanism by content and case, and constructs a robot only on a match.
 */
#include "velmora_qvx/robot/qvtiny1/qvtiny1.hpp"

namespace velmora_qvx::robot::qvtiny1 {

std::shared_ptr<humanoid29::Humanoid29Robot> create_qvtiny1_robot(std::string_view mechanism) {
  if (mechanism == "T1") return velmora_core::RobotTORVI::create<RobotQVTiny1T1>();
  return nullptr;
}

}  // namespace velmora_qvx::robot::qvtiny1
