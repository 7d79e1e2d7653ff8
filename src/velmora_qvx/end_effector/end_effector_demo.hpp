#pragma once

// The end-effector demonstration shared by the QV1 and QV2 programs: two hand targets run on
// circles in front of the torso while their orientation swings, one IK step per cycle at the
// model's control rate, the arm joints printed every cycle.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <Eigen/Core>

#include "velmora_qvx/end_effector/dual_arm_end_effector.hpp"

namespace velmora_qvx::end_effector {

// The two hand targets (relative to "link_torso") at demonstration time `t` seconds.
std::pair<Eigen::Matrix4d, Eigen::Matrix4d> demo_targets(double t);

// The arm vector as one line: "[a b c ...]".
std::string arm_text(const Eigen::VectorXd& q);

// Command line of both programs; `make_model` builds the model from the URDF path. Runs the
// cycle `--cycles` times (without end when absent). Returns the exit status.
int end_effector_demo_main(
    int argc, char** argv, const std::string& program,
    const std::function<std::unique_ptr<DualArmEndEffector>(const std::string& urdf_path)>&
        make_model);

}  // namespace velmora_qvx::end_effector
