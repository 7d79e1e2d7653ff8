// The QV1 T2 revision: T2 ankle and wrist solvers, a parallel neck (joints 15, 16), the T2 IMU
// mounting, encoder 5 reversed, no ankle conversion of the encoder angles.
#pragma once

#include "velmora_qvx/robot/qv1/zd_robot_qv1_t1.hpp"

namespace velmora_qvx::robot::qv1 {

class RobotVI1V2 : public RobotQV1T1 {
 public:
  RobotVI1V2() : RobotQV1T1(qv1_revision_t2()) {}

 protected:
  explicit RobotVI1V2(const Qv1Revision& revision) : RobotQV1T1(revision) {}
};

}  // namespace velmora_qvx::robot::qv1
