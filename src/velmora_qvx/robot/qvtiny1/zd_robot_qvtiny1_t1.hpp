// The QVTiny1 hardware revision T1, the one the robot selection builds: the QVMini1 T1 robot under
// the QVTiny1 names; it registers no task, so it idles once ready.
#pragma once

#include "velmora_qvx/robot/qvtiny1/zd_robot_qvtiny1.hpp"

namespace velmora_qvx::robot::qvtiny1 {

class RobotQVTiny1T1 : public RobotQVTiny1 {
 public:
  RobotQVTiny1T1() : RobotQVTiny1(humanoid29::variant_qvtiny1_t1()) {}
};

}  // namespace velmora_qvx::robot::qvtiny1
