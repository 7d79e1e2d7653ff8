#pragma once

// The dual-arm end-effector model filed under the QV2 robot: the QV1 model's operations, names
// and values, except that forward kinematics reads the configuration the model holds.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "velmora_qvx/end_effector/dual_arm_end_effector.hpp"

namespace velmora_qvx::end_effector::qv2 {

class EndEffectorQV2 : public DualArmEndEffector {
 public:
  EndEffectorQV2(std::string robot_name, const std::string& urdf_path, int control_frequency,
                 std::vector<std::shared_ptr<velmora_core::JointRotary>> joints = {})
      : DualArmEndEffector(std::move(robot_name), urdf_path, control_frequency, std::move(joints)) {
  }

  // (left hand pose, right hand pose) in "link_torso" at the current configuration; changes
  // nothing.
  std::pair<Eigen::Matrix4d, Eigen::Matrix4d> forward_kinematics() const { return hand_poses(); }
};

}  // namespace velmora_qvx::end_effector::qv2
