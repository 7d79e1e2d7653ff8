#pragma once

// The markers of a straight-line arm move ("/control/movel") in the 3-D viewer. Per chain
// ("left_arm", "right_arm") three boxes of 0.1 m at the scene's root: <chain>_start (red) and
// <chain>_end (green) where the line starts and ends, and <chain>_target (the viewer's default
// colour) on the pose the inverse kinematics is steering to. Poses are x, y, z and a
// scalar-last quaternion, in "base_link".
//
// The caller holds the viewer to itself (the server's viz_context) around every call; errors of
// the viewer or of a pose reach the caller.

#include <string>
#include <vector>

#include <Eigen/Core>

namespace velmora_qvx::viewer {
class Meshcat;
}

namespace velmora_qvx::sdk::movel_markers {

// Creates the three boxes of every chain, shows them, colours the start and end boxes and
// places them at start_poses[i] and end_poses[i] (one pose per chain, in chain order).
void show(viewer::Meshcat& viewer, const std::vector<std::string>& chains,
          const std::vector<Eigen::VectorXd>& start_poses,
          const std::vector<Eigen::VectorXd>& end_poses);

// Moves the target box of `chain` to `pose`.
void place_target(viewer::Meshcat& viewer, const std::string& chain, const Eigen::VectorXd& pose);

// Hides the three boxes of every chain.
void hide(viewer::Meshcat& viewer, const std::vector<std::string>& chains);

}  // namespace velmora_qvx::sdk::movel_markers
