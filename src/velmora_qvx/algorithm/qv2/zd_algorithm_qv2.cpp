/*
 * Builds two 29-joint models from one table helper: a plain one that holds only tables, and a
 * stand controller that also gives the staged stand engine its target pose.
 */
#include "velmora_qvx/algorithm/qv2/zd_algorithm_qv2.hpp"

#include "velmora_qvx/algorithm/qv2/qv2_joint_tables.hpp"
#include "velmora_qvx/algorithm/qv2/zd_algorithm_qv2_stand.hpp"

namespace velmora_qvx::algorithm::qv2 {

namespace {

void set_whole_body_tables(velmora_core::AlgorithmBase& m) {
  m.num_of_joints = kQV2NumberOfJoints;
  // Zeros in both models, so the stand controller's default differs from its target: robot joint
  // 16 has 0 here but 0.2 in `kQV2WholeBodyStandPose`.
  m.joint_default_position.assign(kQV2NumberOfJoints, 0.0);
  m.num_of_joints_controlled = kQV2NumberOfJoints;
  m.index_of_joints_controlled.resize(kQV2NumberOfJoints);
  for (int i = 0; i < kQV2NumberOfJoints; ++i) m.index_of_joints_controlled[i] = i;
}

}  // namespace

AlgorithmQV2BaseControlModel::AlgorithmQV2BaseControlModel() {
  set_whole_body_tables(*this);
  set_position_drive_flags(kQV2NumberOfJoints);
}

AlgorithmQV2StandControlModel::AlgorithmQV2StandControlModel(
    const velmora_core::StandSettings& settings)
    : StagedStandController(settings.dt, kQV2WholeBodyStandPose) {
  set_whole_body_tables(*this);
  set_position_drive_flags(kQV2NumberOfJoints);
}

}  // namespace velmora_qvx::algorithm::qv2
