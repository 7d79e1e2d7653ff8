// The QV1 T3 revision: four absolute encoders on the ankle linkages (addresses from
// sensor_abs_encoder.ip), T3 ankle and wrist solvers, no neck linkage, offsets only from
// sensor_abs_encoder.data_path.
#pragma once

#include "velmora_qvx/robot/qv1/zd_robot_qv1_t2.hpp"

namespace velmora_qvx::robot::qv1 {

class RobotQV1T3 : public RobotVI1V2 {
 public:
  RobotQV1T3() : RobotVI1V2(qv1_revision_t3()) {}

 protected:
  explicit RobotQV1T3(const Qv1Revision& revision) : RobotVI1V2(revision) {}
};

}  // namespace velmora_qvx::robot::qv1
