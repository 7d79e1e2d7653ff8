/*
 * Fills the joint tables that the base model and the stand model of the small humanoids have in
 * common; both constructors run the same helper and then set the position drive flags.
 */
#include "velmora_qvx/algorithm/small_humanoid_models.hpp"

namespace velmora_qvx::algorithm {

namespace {

void set_small_humanoid_tables(velmora_core::AlgorithmBase& m) {
  m.num_of_joints = kSmallHumanoidJoints;
  m.joint_default_position.assign(kSmallHumanoidJoints, 0.0);
  m.num_of_joints_controlled = kSmallHumanoidJoints;
  m.index_of_joints_controlled.resize(kSmallHumanoidJoints);
  for (int i = 0; i < kSmallHumanoidJoints; ++i) m.index_of_joints_controlled[i] = i;
}

}  // namespace

SmallHumanoidBaseControlModel::SmallHumanoidBaseControlModel() {
  set_small_humanoid_tables(*this);
  set_position_drive_flags(kSmallHumanoidJoints);
}

SmallHumanoidStandControlModel::SmallHumanoidStandControlModel(
    const velmora_core::StandSettings& settings)
    : StagedStandController(settings.dt, kSmallHumanoidStandPose) {
  // The engine's constructor takes only the period and the pose, so the joint tables still have to
  // be filled here.
  set_small_humanoid_tables(*this);
  set_position_drive_flags(kSmallHumanoidJoints);
}

}  // namespace velmora_qvx::algorithm
