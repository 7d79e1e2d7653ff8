/*
 * Turns a mechanism name into a robot built through RobotTORVI::create. The text must match in
 * full and in case, so "t1" falls through to null.
 */
#include "velmora_qvx/robot/qv1/qv1.hpp"

namespace velmora_qvx::robot::qv1 {

std::shared_ptr<RobotQV1T1> create_qv1_robot(std::string_view mechanism) {
  using velmora_core::RobotTORVI;
  if (mechanism == "T1") return RobotTORVI::create<RobotQV1T1>();
  if (mechanism == "T1V2") return RobotTORVI::create<RobotQV1T1V2>();
  if (mechanism == "T1V3") return RobotTORVI::create<RobotQV1T1V3>();
  if (mechanism == "T2") return RobotTORVI::create<RobotVI1V2>();
  if (mechanism == "T3") return RobotTORVI::create<RobotQV1T3>();
  return nullptr;
}

}  // namespace velmora_qvx::robot::qv1
