/*
 * Gives the base model and the stand controller the same ten-joint tables and pose, so joint order
 * and default angles agree between standing and walking.
 */
#include "velmora_qvx/algorithm/qv1/simple/zd_algorithm_qv1_simple.hpp"

#include <array>

#include "velmora_qvx/algorithm/qv1/qv1_joint_tables.hpp"

namespace velmora_qvx::algorithm::qv1::simple {

namespace {

// Entry i is the robot joint behind model joint i. Robot joint 5 is skipped, so model joint 5 is
// robot joint 6.
constexpr std::array<int, 10> kRobotJoints{0, 1, 2, 3, 4, 6, 7, 8, 9, 10};
// Hip pitch, knee and ankle pitch add up to zero (-0.2618 + 0.5236 - 0.2618), which keeps the
// soles parallel to the trunk's base plane.
constexpr std::array<double, 10> kPose{0.0, 0.0, -0.2618, 0.5236, -0.2618,
                                       0.0, 0.0, -0.2618, 0.5236, -0.2618};

void set_simple_tables(velmora_core::AlgorithmBase& m) {
  m.num_of_joints = 10;
  m.index_of_joints_real_robot.assign(kRobotJoints.begin(), kRobotJoints.end());
  m.num_of_joints_controlled = 10;
  m.index_of_joints_controlled.resize(10);
  for (int i = 0; i < 10; ++i) m.index_of_joints_controlled[i] = i;
  m.joint_default_position.assign(kPose.begin(), kPose.end());
}

}  // namespace

AlgorithmQV1SimpleBaseControlModel::AlgorithmQV1SimpleBaseControlModel() {
  set_simple_tables(*this);
  set_position_drive_flags(10);
}

AlgorithmQV1SimpleStandControlModel::AlgorithmQV1SimpleStandControlModel(
    const velmora_core::StandSettings& settings)
    : StagedStandController(settings.dt, kPose) {
  set_simple_tables(*this);
  set_position_drive_flags(10);
  joint_default_position_real_robot_whole_body.assign(kQV1WholeBodyStandPose.begin(),
                                                      kQV1WholeBodyStandPose.end());
}

}  // namespace velmora_qvx::algorithm::qv1::simple
