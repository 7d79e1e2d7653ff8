#pragma once

// The dual-arm end-effector model of the QV1 robot.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "velmora_qvx/end_effector/dual_arm_end_effector.hpp"

namespace velmora_qvx::end_effector::qv1 {

class EndEffectorQV1 : public DualArmEndEffector {
 public:
  EndEffectorQV1(std::string robot_name, const std::string& urdf_path, int control_frequency,
                 std::vector<std::shared_ptr<velmora_core::JointRotary>> joints = {})
      : DualArmEndEffector(std::move(robot_name), urdf_path, control_frequency, std::move(joints)) {
  }

  // (left hand pose, right hand pose) in "link_torso" for the arm vector `q_new`. The arm values
  // are put back afterwards; the base and the other joints are left as resetq writes them.
  std::pair<Eigen::Matrix4d, Eigen::Matrix4d> forward_kinematics(const Eigen::VectorXd& q_new);
};

}  // namespace velmora_qvx::end_effector::qv1
