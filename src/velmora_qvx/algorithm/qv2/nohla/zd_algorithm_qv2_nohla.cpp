/*
 * Sets up two 21-joint models over one shared joint map. One only carries tables; the other also
 * hands its pose to the staged stand engine and adds gains and a whole-body pose.
 */
#include "velmora_qvx/algorithm/qv2/nohla/zd_algorithm_qv2_nohla_base.hpp"
#include "velmora_qvx/algorithm/qv2/nohla/zd_algorithm_qv2_nohla_stand.hpp"
#include "velmora_qvx/algorithm/qv2/qv2_joint_tables.hpp"

namespace velmora_qvx::algorithm::qv2::nohla {

namespace {

// Each leg's three bends sum to zero (-0.2618 + 0.5236 - 0.2618) and are half those of
// `kNohlaPose`; the arm values are equal.
constexpr std::array<double, 21> kBasePose{0.0, 0.0,     -0.2618, 0.5236,  -0.2618, 0.0, 0.0,
                                           0.0, -0.2618, 0.5236,  -0.2618, 0.0,     0.0, 0.0,
                                           0.3, 0.0,     -0.3,    0.0,     -0.3,    0.0, -0.3};

// Controlled indices count within the 21 joints, not the robot's 29: model joint 13 is robot joint
// 15, because the head's 13 and 14 are skipped.
void set_nohla_map(velmora_core::AlgorithmBase& m) {
  m.num_of_joints = 21;
  m.index_of_joints_real_robot.assign(kNohlaRobotJoints.begin(), kNohlaRobotJoints.end());
  m.num_of_joints_controlled = 21;
  m.index_of_joints_controlled.resize(21);
  for (int i = 0; i < 21; ++i) m.index_of_joints_controlled[i] = i;
}

}  // namespace

AlgorithmQV2NohlaBaseControlModel::AlgorithmQV2NohlaBaseControlModel() {
  set_nohla_map(*this);
  joint_default_position.assign(kBasePose.begin(), kBasePose.end());
  set_position_drive_flags(21);
}

// Every per-joint table has the 21 driven joints; the default pose is the stand pose.
AlgorithmQV1NohlaStandControlModel::AlgorithmQV1NohlaStandControlModel(
    const velmora_core::StandSettings& settings)
    : StagedStandController(settings.dt, kNohlaPose) {
  set_nohla_map(*this);
  joint_default_position.assign(kNohlaPose.begin(), kNohlaPose.end());
  set_position_drive_flags(21);
  // This table is in the robot's 29-joint order, so model joint 14's 0.3 sits at entry 16.
  joint_default_position_real_robot_whole_body.assign(kNohlaWholeBodyPose.begin(),
                                                      kNohlaWholeBodyPose.end());
  pd_control_kp_real_robot.assign(kNohlaKp.begin(), kNohlaKp.end());
  pd_control_kd_real_robot.assign(kNohlaKd.begin(), kNohlaKd.end());
}

}  // namespace velmora_qvx::algorithm::qv2::nohla
