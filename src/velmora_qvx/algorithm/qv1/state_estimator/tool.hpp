#pragma once

// Only the dynamics library's forward declarations: the full headers stay in the sources.
#include <pinocchio/multibody/fwd.hpp>

#include <memory>
#include <string>

namespace velmora_qvx::algorithm::qv1::state_estimator {

// Builds the fixed-base rigid-body model of the lower limb from the URDF file at `urdf_path`
// (no root joint: the URDF's root link is the model's fixed world) and prints
// "Model has <nq> configuration variables and <nv> velocity variables.". The model-builder's
// own error (missing or invalid file) reaches the caller unchanged and nothing is printed.
std::shared_ptr<const pinocchio::Model> read_urdf(const std::string& urdf_path);

}  // namespace velmora_qvx::algorithm::qv1::state_estimator
