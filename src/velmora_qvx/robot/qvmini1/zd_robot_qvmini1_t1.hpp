// The QVMini1 hardware revision T1, the one the robot selection builds: the QV2 T1 devices and
// tables under the QVMini1 names; it registers no task, so it idles once ready.
#pragma once

#include "velmora_qvx/robot/qvmini1/zd_robot_qvmini1.hpp"

namespace velmora_qvx::robot::qvmini1 {

class RobotQVMini1T1 : public RobotQVMini1 {
 public:
  RobotQVMini1T1() : RobotQVMini1(humanoid29::variant_qvmini1_t1()) {}
};

}  // namespace velmora_qvx::robot::qvmini1
