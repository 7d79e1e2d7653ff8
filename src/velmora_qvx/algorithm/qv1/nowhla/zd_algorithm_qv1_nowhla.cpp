/*
 * Builds the 20-joint base and stand models. Both take their joint map and pose from one helper
 * and then set the position drive flags; the stand model also hands the pose to its staged base
 * class.
 */
#include "velmora_qvx/algorithm/qv1/nowhla/zd_algorithm_qv1_nowhla.hpp"

#include <array>

namespace velmora_qvx::algorithm::qv1::nowhla {

namespace {

// Robot joints 12-17 and 22-24 are left out, so the numberings part at model joint 12, which is
// robot joint 18. kPose pairs with this list by position, so both must keep the same order.
constexpr std::array<int, 20> kRobotJoints{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                           10, 11, 18, 19, 20, 21, 25, 26, 27, 28};
constexpr std::array<double, 20> kPose{0.0, 0.0,  -0.2618, 0.5236, -0.2618, 0.0,
                                       0.0, 0.0,  -0.2618, 0.5236, -0.2618, 0.0,  // legs
                                       0.0, 0.2,  0.0,     -0.3,                  // left arm
                                       0.0, -0.2, 0.0,     -0.3};                 // right arm

void set_nowhla_tables(velmora_core::AlgorithmBase& m) {
  m.num_of_joints = 20;
  m.joint_default_position.assign(kPose.begin(), kPose.end());
  m.num_of_joints_controlled = 20;
  m.index_of_joints_controlled.assign(kRobotJoints.begin(), kRobotJoints.end());
}

}  // namespace

AlgorithmQV1NowhlaBaseControlModel::AlgorithmQV1NowhlaBaseControlModel() {
  set_nowhla_tables(*this);
  set_position_drive_flags(20);
}

AlgorithmQV1NowhlaStandControlModel::AlgorithmQV1NowhlaStandControlModel()
    : StagedStandController(kPose) {
  set_nowhla_tables(*this);
  set_position_drive_flags(20);
}

}  // namespace velmora_qvx::algorithm::qv1::nowhla
