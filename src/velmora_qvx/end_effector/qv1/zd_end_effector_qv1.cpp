/*
 * Computes hand poses for a trial arm vector by writing it into the model, reading the poses and
 * restoring the arm values.
 */
#include "velmora_qvx/end_effector/qv1/zd_end_effector_qv1.hpp"

namespace velmora_qvx::end_effector::qv1 {

std::pair<Eigen::Matrix4d, Eigen::Matrix4d> EndEffectorQV1::forward_kinematics(
    const Eigen::VectorXd& q_new) {
  const Eigen::VectorXd saved = arm_q();
  resetq(q_new);
  const auto poses = hand_poses();
  resetq(saved);
  return poses;
}

}  // namespace velmora_qvx::end_effector::qv1
