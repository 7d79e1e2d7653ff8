#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora_robot_descriptions {

// A robot description that cannot be loaded: its index or URDF file cannot be read or parsed,
// or holds values no robot can have. The text begins with the file's path.
class RobotDescriptionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A robot name, or a revision of it, that this installation does not ship.
class RobotDescriptionNotFound : public RobotDescriptionError {
 public:
  using RobotDescriptionError::RobotDescriptionError;
};

// One shipped robot description: a URDF file and the folder its resources are resolved in.
struct RobotDescription {
  std::string name;
  std::string commit;                  // the revision that was resolved
  std::filesystem::path urdf_path;     // absolute path of the URDF file
  std::filesystem::path package_path;  // the folder holding the description (urdf/, meshes/)
};

// Folder holding index.yaml and the URDF files. The VELMORA_ROBOT_DESCRIPTIONS_DIR environment
// setting overrides the folder compiled in (the source tree's descriptions/).
std::filesystem::path descriptions_root();

// Resolves a robot name and an optional revision to its files. Nothing is ever fetched: a name
// or revision absent from the installed index throws RobotDescriptionNotFound.
RobotDescription find_robot_description(const std::string& name,
                                        const std::optional<std::string>& commit = std::nullopt);

// The names of every shipped description, in index order.
std::vector<std::string> robot_description_names();

// A moving joint of a description and its limits: effort in N·m and velocity in rad/s for a
// revolute joint, 0 where the description gives none; its range in rad (lower, upper), as the
// description gives it.
struct JointLimit {
  std::string name;
  double effort;
  double velocity;
  double lower;
  double upper;
};

// The moving joints of the installed description `name` (its default revision, the base fixed)
// in the order of its model's joints, with their effort and velocity limits and ranges. Throws as
// loaders::load_robot_description does (its parts in loaders/pinocchio.cpp; this header brings
// no pinocchio).
std::vector<JointLimit> joint_limits(const std::string& name);

}  // namespace velmora_robot_descriptions
