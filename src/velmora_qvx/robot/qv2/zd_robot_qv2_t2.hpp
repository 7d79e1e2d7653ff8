// The QV2 hardware revision T2: the T1 robot under its own name. The robot selection has no case
// for it; a caller builds it directly.
#pragma once

#include "velmora_qvx/robot/qv2/zd_robot_qv2.hpp"

namespace velmora_qvx::robot::qv2 {

class RobotQV2T2 : public RobotQV2 {
 public:
  RobotQV2T2() : RobotQV2(humanoid29::variant_qv2_t2()) {}
};

}  // namespace velmora_qvx::robot::qv2
