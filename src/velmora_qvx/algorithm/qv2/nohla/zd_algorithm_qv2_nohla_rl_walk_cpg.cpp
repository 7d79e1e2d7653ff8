#include "velmora_qvx/algorithm/qv2/nohla/zd_algorithm_qv2_nohla_rl_walk_cpg.hpp"

#include "velmora_qvx/algorithm/qv2/qv2_joint_tables.hpp"

namespace velmora_qvx::algorithm::qv2::nohla {

namespace {

// The joint-rate filter is built like the QV1 walker's (50 Hz, 0.707, the policy period) for
// 21 joints: every policy tick filters the rates through it.
const NohlaWalkerTable kTable{.joints = 21,
                              .actor_obs = 295,
                              .encoder = false,
                              .robot_dir = "qv2",
                              .robot_joints = kNohlaRobotJoints,
                              .default_pose = kNohlaPose,
                              .kp = kNohlaKp,
                              .kd = kNohlaKd,
                              .whole_body_pose = kNohlaWholeBodyPose};

}  // namespace

AlgorithmQV1NohlaRLWalkCPGControlModel::AlgorithmQV1NohlaRLWalkCPGControlModel(
    const NohlaWalkSettings& settings)
    : NohlaRLWalker(kTable, settings) {}

}  // namespace velmora_qvx::algorithm::qv2::nohla
