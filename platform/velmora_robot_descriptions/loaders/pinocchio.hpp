#pragma once

// Loads a shipped robot description into pinocchio. Of pinocchio this header brings only its
// forward declarations: the models live behind a pointer, so a file that only loads a robot and
// hands its model on does not compile pinocchio's model types. Files that read the models
// include pinocchio's model and geometry headers themselves, and so does a caller that passes a
// root joint (pinocchio/multibody/joint/joint-generic.hpp).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <pinocchio/multibody/fwd.hpp>
#include <pinocchio/multibody/joint/fwd.hpp>

#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace velmora_robot_descriptions::loaders {

// Makes `data` anew for `model`, in place. A pinocchio::Data is never copied or assigned here:
// its Cholesky workspaces keep a status field that nothing writes until a constrained-dynamics
// call, and a copy reads it (undefined behaviour). Running out of memory here terminates.
void renew_data(pinocchio::Data& data, const pinocchio::Model& model) noexcept;

// A robot model loaded from its URDF: the kinematic tree, its collision and visual geometry, the
// work data of each, and the neutral configuration. Copying or moving one copies the models and
// makes fresh work data for them.
class LoadedRobot {
  // The models and their work data, allocated once with the robot; the public members below
  // name them. A moved-from robot keeps models of its own, so its names stay valid. Being
  // references, the names do not carry a const robot's constness: treat its models as read-only.
  struct Parts;
  LoadedRobot(std::unique_ptr<Parts> parts, Eigen::VectorXd q0);
  std::unique_ptr<Parts> parts_;

 public:
  pinocchio::Model& model;
  pinocchio::Data& data;
  pinocchio::GeometryModel& collision_model;
  pinocchio::GeometryData& collision_data;
  pinocchio::GeometryModel& visual_model;
  pinocchio::GeometryData& visual_data;
  Eigen::VectorXd q0;  // neutral configuration of `model`

  LoadedRobot();
  LoadedRobot(const LoadedRobot& other);
  LoadedRobot(LoadedRobot&& other);
  LoadedRobot& operator=(const LoadedRobot&) = delete;
  LoadedRobot& operator=(LoadedRobot&&) = delete;
  ~LoadedRobot();

  // A new robot of the same description without the named joints; they are fixed at their
  // neutral value. A name that is not a joint of the model throws std::invalid_argument.
  LoadedRobot buildReducedRobot(const std::vector<std::string>& joints_to_lock) const;

  // Remakes `data`, `collision_data` and `visual_data` from the current models (after frames,
  // limits or collision pairs were changed).
  void rebuildData();
};

// Loads the description `name` at revision `commit` (the installed default when absent). With a
// `root_joint` the model gets it as a floating root (named "root_joint"); without one the base is
// fixed. Throws RobotDescriptionNotFound for anything not installed; never fetches.
// A URDF file that cannot be read or parsed (urdfdom's parse errors included), or whose links
// have a mass or inertia that is not finite and positive, throws RobotDescriptionError naming
// the file.
// The one-argument forms exist so that a caller without a root joint needs no complete
// pinocchio::JointModel (an empty std::optional of it is one).
LoadedRobot load_robot_description(const std::string& name);
LoadedRobot load_robot_description(const std::string& name,
                                   const std::optional<pinocchio::JointModel>& root_joint,
                                   const std::optional<std::string>& commit = std::nullopt);

// The kinematic tree of any URDF file, without geometry, checked as above (tools that read a
// user's file, such as the estimator replay).
pinocchio::Model load_urdf_model(const std::filesystem::path& urdf_path);
pinocchio::Model load_urdf_model(const std::filesystem::path& urdf_path,
                                 const std::optional<pinocchio::JointModel>& root_joint);

// Loads any URDF file the same way (tests and tools).
LoadedRobot load_urdf(const std::filesystem::path& urdf_path);
LoadedRobot load_urdf(const std::filesystem::path& urdf_path,
                      const std::optional<pinocchio::JointModel>& root_joint,
                      const std::vector<std::string>& package_paths = {});

}  // namespace velmora_robot_descriptions::loaders
