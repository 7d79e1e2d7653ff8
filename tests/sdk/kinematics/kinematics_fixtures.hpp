#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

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

}  // namespace velmora_qvx::sdk::testing
