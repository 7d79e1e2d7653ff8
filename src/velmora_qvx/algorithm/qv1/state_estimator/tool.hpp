#pragma once

// Only the dynamics library's forward declarations: the full headers stay in the sources.
#include <pinocchio/multibody/fwd.hpp>

#include <memory>
#include <string>

namespace velmora_qvx::algorithm::qv1::state_estimator {

// Builds the fixed-base rigid-body model of the lower limb from the URDF file at `urdf_path`
// (no root joint: the URDF's root link is the model's fixed world) and prints
// "Model has <nq> configuration variables and <nv> velocity variables.". A file that is
// missing, does not parse, or holds a mass or inertia that is not physical throws
// velmora_robot_descriptions::RobotDescriptionError naming the file, and nothing is printed.
std::shared_ptr<const pinocchio::Model> read_urdf(const std::string& urdf_path);

}  // namespace velmora_qvx::algorithm::qv1::state_estimator
