// The QV1 T1V3 revision: the T1 robot with hip roll (ratio 29), hip pitch and knee (ratio 14)
// re-geared and re-tuned on both legs.
#pragma once

#include "velmora_qvx/robot/qv1/zd_robot_qv1_t1.hpp"

namespace velmora_qvx::robot::qv1 {

class RobotQV1T1V3 : public RobotQV1T1 {
 public:
  RobotQV1T1V3() : RobotQV1T1(qv1_revision_t1v3()) {}

 protected:
  explicit RobotQV1T1V3(const Qv1Revision& revision) : RobotQV1T1(revision) {}
};

}  // namespace velmora_qvx::robot::qv1
