/*
 * Fills the joint tables of a 32-joint controller whose motion comes from the staged stand engine
 * it derives from; the constructor is the only code here.
 */
#include "velmora_qvx/algorithm/qv1/zd_algorithm_qv1_stand.hpp"

#include "velmora_qvx/algorithm/qv1/qv1_joint_tables.hpp"

namespace velmora_qvx::algorithm::qv1 {

AlgorithmQV1StandControlModel::AlgorithmQV1StandControlModel(
    const velmora_core::StandSettings& settings)
    : StagedStandController(settings.dt, kQV1WholeBodyStandPose) {
  num_of_joints = kQV1NumberOfJoints;
  // Taken from the same table as the engine's target pose, so the two agree.
  joint_default_position.assign(kQV1WholeBodyStandPose.begin(), kQV1WholeBodyStandPose.end());
  num_of_joints_controlled = kQV1NumberOfJoints;
  index_of_joints_controlled.resize(kQV1NumberOfJoints);
  for (int i = 0; i < kQV1NumberOfJoints; ++i) index_of_joints_controlled[i] = i;
  set_position_drive_flags(kQV1NumberOfJoints);
}

}  // namespace velmora_qvx::algorithm::qv1
