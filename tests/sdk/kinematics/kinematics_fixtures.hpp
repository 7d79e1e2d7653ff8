#pragma once

#include <sstream>
#include <string>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "platform/velmora_robot_descriptions/joint_orders.hpp"
#include "support/log_capture.hpp"

namespace velmora_qvx::sdk::testing {

using velmora_test::LogCapture;

// The QV1 joints in the robot's joint order.
inline const std::vector<std::string> kQv1JointNames = {
    "l_hip_roll",       "l_hip_yaw",       "l_hip_pitch",    "l_knee_pitch",     "l_ankle_pitch",
    "l_ankle_roll",     "r_hip_roll",      "r_hip_yaw",      "r_hip_pitch",      "r_knee_pitch",
    "r_ankle_pitch",    "r_ankle_roll",    "waist_yaw",      "waist_pitch",      "waist_roll",
    "head_yaw",         "head_pitch",      "head_roll",      "l_shoulder_pitch", "l_shoulder_roll",
    "l_shoulder_yaw",   "l_elbow_pitch",   "l_wrist_yaw",    "l_wrist_roll",     "l_wrist_pitch",
    "r_shoulder_pitch", "r_shoulder_roll", "r_shoulder_yaw", "r_elbow_pitch",    "r_wrist_yaw",
    "r_wrist_roll",     "r_wrist_pitch"};

using velmora_test::k29JointNames;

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
