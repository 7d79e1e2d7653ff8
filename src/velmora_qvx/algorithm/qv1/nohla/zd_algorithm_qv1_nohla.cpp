/*
 * Sets up the base and stand models for 23 driven joints from shared constant tables. One helper
 * writes the joint maps and the default pose for both, and the stand model then adds the
 * whole-body pose and the PD gains.
 */
#include "velmora_qvx/algorithm/qv1/nohla/zd_algorithm_qv1_nohla_base.hpp"
#include "velmora_qvx/algorithm/qv1/nohla/zd_algorithm_qv1_nohla_stand.hpp"
#include "velmora_qvx/algorithm/qv1/qv1_joint_tables.hpp"

namespace velmora_qvx::algorithm::qv1::nohla {

namespace {

void set_nohla_tables(velmora_core::AlgorithmBase& m) {
  m.num_of_joints = 23;
  m.index_of_joints_real_robot.assign(kNohlaRobotJoints.begin(), kNohlaRobotJoints.end());
  m.num_of_joints_controlled = 23;
  // The controlled list numbers model joints, not robot joints, so it is the identity. Only the
  // real-robot list translates: model joint 15, for example, is robot joint 18.
  m.index_of_joints_controlled.resize(23);
  for (int i = 0; i < 23; ++i) m.index_of_joints_controlled[i] = i;
  m.joint_default_position.assign(kNohlaPose.begin(), kNohlaPose.end());
}

}  // namespace

AlgorithmQV1NohlaBaseControlModel::AlgorithmQV1NohlaBaseControlModel() {
  set_nohla_tables(*this);
  set_position_drive_flags(23);
}

AlgorithmQV1NohlaStandControlModel::AlgorithmQV1NohlaStandControlModel(
    const velmora_core::StandSettings& settings)
    : StagedStandController(settings.dt, kNohlaPose) {
  set_nohla_tables(*this);
  set_position_drive_flags(23);
  joint_default_position_real_robot_whole_body.assign(kNohlaWholeBodyPose.begin(),
                                                      kNohlaWholeBodyPose.end());
  pd_control_kp_real_robot.assign(kNohlaKp.begin(), kNohlaKp.end());
  pd_control_kd_real_robot.assign(kNohlaKd.begin(), kNohlaKd.end());
}

}  // namespace velmora_qvx::algorithm::qv1::nohla
