// The QV1 T1V2 revision: the T1 robot with the hip-roll joints (0, 6) re-geared (ratio 29) and
// re-tuned.
#pragma once

#include "velmora_qvx/robot/qv1/zd_robot_qv1_t1.hpp"

namespace velmora_qvx::robot::qv1 {

class RobotQV1T1V2 : public RobotQV1T1 {
 public:
  RobotQV1T1V2() : RobotQV1T1(qv1_revision_t1v2()) {}

 protected:
  explicit RobotQV1T1V2(const Qv1Revision& revision) : RobotQV1T1(revision) {}
};

}  // namespace velmora_qvx::robot::qv1
