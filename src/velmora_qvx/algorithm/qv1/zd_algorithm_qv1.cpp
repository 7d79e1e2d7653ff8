/*
 * Builds the whole-body control models by filling in their joint tables and drive flags. Both
 * constructors share one helper for the tables and then select position drive for every joint; the
 * stand model also hands its period and the stand pose to StagedStandController, which is
 * constructed first.
 */
#include "velmora_qvx/algorithm/qv1/zd_algorithm_qv1.hpp"

#include "velmora_qvx/algorithm/qv1/qv1_joint_tables.hpp"
#include "velmora_qvx/algorithm/qv1/zd_algorithm_qv1_stand.hpp"

namespace velmora_qvx::algorithm::qv1 {

namespace {

// What every whole-body model starts from: 32 joints, all controlled, the stand pose as default.
void set_whole_body_tables(velmora_core::AlgorithmBase& m) {
  m.num_of_joints = kQV1NumberOfJoints;
  m.joint_default_position.assign(kQV1WholeBodyStandPose.begin(), kQV1WholeBodyStandPose.end());
  m.num_of_joints_controlled = kQV1NumberOfJoints;
  m.index_of_joints_controlled.resize(kQV1NumberOfJoints);
  // Identity map: entry i names joint i, so controlled order and model order agree.
  for (int i = 0; i < kQV1NumberOfJoints; ++i) m.index_of_joints_controlled[i] = i;
}

}  // namespace

AlgorithmQV1BaseControlModel::AlgorithmQV1BaseControlModel() {
  set_whole_body_tables(*this);
  set_position_drive_flags(kQV1NumberOfJoints);
}

AlgorithmQV1StandControlModel::AlgorithmQV1StandControlModel(
    const velmora_core::StandSettings& settings)
    : StagedStandController(settings.dt, kQV1WholeBodyStandPose) {
  set_whole_body_tables(*this);
  set_position_drive_flags(kQV1NumberOfJoints);
}

}  // namespace velmora_qvx::algorithm::qv1
