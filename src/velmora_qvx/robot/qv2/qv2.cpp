/*
 * Builds a robot from an exact, case-sensitive mechanism text, so "t1" gives null.
 */
#include "velmora_qvx/robot/qv2/qv2.hpp"

namespace velmora_qvx::robot::qv2 {

std::shared_ptr<humanoid29::Humanoid29Robot> create_qv2_robot(std::string_view mechanism) {
  if (mechanism == "T1") return velmora_core::RobotTORVI::create<RobotQV2T1>();
  return nullptr;
}

}  // namespace velmora_qvx::robot::qv2
