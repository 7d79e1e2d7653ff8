/*
 * Binds the general walker to the 23-joint table of this robot; the constructor and the file
 * listing pass the same table.
 */
#include "velmora_qvx/algorithm/qv1/nohla/zd_algorithm_qv1_nohla_rl_walk.hpp"

#include "velmora_qvx/algorithm/qv1/qv1_joint_tables.hpp"

namespace velmora_qvx::algorithm::qv1::nohla {

namespace {

// joints and actor_obs mirror the output and input widths of the actor network, so an actor of
// another shape needs them changed with it.
const NohlaWalkerTable kTable{.joints = 23,
                              .actor_obs = 321,
                              .encoder = true,
                              .robot_dir = "qv1",
                              .robot_joints = kNohlaRobotJoints,
                              .default_pose = kNohlaPose,
                              .kp = kNohlaKp,
                              .kd = kNohlaKd,
                              .whole_body_pose = kNohlaWholeBodyPose};

}  // namespace

AlgorithmQV1NohlaRLWalkControlModel::AlgorithmQV1NohlaRLWalkControlModel(
    const NohlaWalkSettings& settings)
    : NohlaRLWalker(kTable, settings) {}

// Static, so a caller can list the files without constructing a model.
std::vector<std::filesystem::path> AlgorithmQV1NohlaRLWalkControlModel::network_files(
    const NohlaWalkSettings& settings) {
  return NohlaRLWalker::network_files(kTable, settings);
}

}  // namespace velmora_qvx::algorithm::qv1::nohla
