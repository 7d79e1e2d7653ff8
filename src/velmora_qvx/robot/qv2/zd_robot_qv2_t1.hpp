// The QV2 hardware revision T1, the one the robot selection builds: 29 actuators at fixed
// addresses, the revision's joint directions, zero homes, the IMU mounting transform, the stand
// and PD stand tasks.
#pragma once

#include "velmora_qvx/robot/qv2/zd_robot_qv2.hpp"

namespace velmora_qvx::robot::qv2 {

class RobotQV2T1 : public RobotQV2 {
 public:
  RobotQV2T1() : RobotQV2(humanoid29::variant_qv2_t1()) {}
};

}  // namespace velmora_qvx::robot::qv2
