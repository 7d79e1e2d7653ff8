#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <Eigen/Core>
#include <Eigen/Geometry>

#include "platform/velmora_robot_descriptions/joint_orders.hpp"
#include "support/log_capture.hpp"

namespace velmora_qvx::sdk::testing {

using velmora_test::LogCapture;

using velmora_test::k29JointNames;
using velmora_test::kQv1JointNames;

// A robot_config section for `robot_name` with the joint list and `extra` YAML lines.
inline YAML::Node robot_config(const std::string& robot_name, const std::string& root,
                               const std::vector<std::string>& joints,
                               const std::string& extra = "") {
  YAML::Node node =
      YAML::Load("robot_name: " + robot_name + "\nroot_joint_type: " + root + "\n" + extra);
  for (const auto& j : joints) {
    node["joint_names"].push_back(j);
  }
  return node;
}

inline YAML::Node qv1_config(const std::string& extra = "", const std::string& root = "fixed") {
  return robot_config("QV1T1", root, kQv1JointNames, extra);
}

// A QV1 pose (radians, joint order) with the left shoulder raised forward and out and the elbow
// bent: a start for arm moves that is clear of the stretched arm's singularity.
inline Eigen::VectorXd qv1_left_arm_bent() {
  Eigen::VectorXd q = Eigen::VectorXd::Zero(32);
  q[18] = -0.6, q[19] = 0.4, q[20] = 0.3, q[21] = -1.0;
  return q;
}

// A homogeneous transform as x, y, z and the quaternion x, y, z, w.
inline Eigen::VectorXd xyzquat(const Eigen::Matrix4d& m) {
  const Eigen::Quaterniond r(Eigen::Matrix3d(m.topLeftCorner<3, 3>()));
  Eigen::VectorXd pose(7);
  pose << m.topRightCorner<3, 1>(), r.x(), r.y(), r.z(), r.w();
  return pose;
}

}  // namespace velmora_qvx::sdk::testing
