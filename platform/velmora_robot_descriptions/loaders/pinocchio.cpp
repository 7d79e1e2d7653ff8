#include "velmora_robot_descriptions/loaders/pinocchio.hpp"

#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/model.hpp>
#include <pinocchio/parsers/urdf.hpp>

namespace velmora_robot_descriptions::loaders {

LoadedRobot LoadedRobot::buildReducedRobot(const std::vector<std::string>& joints_to_lock) const {
  std::vector<pinocchio::JointIndex> ids;
  for (const auto& name : joints_to_lock) {
    const auto id = model.getJointId(name);
    if (id >= static_cast<pinocchio::JointIndex>(model.njoints)) {
      throw std::invalid_argument("Joint " + name + " to lock is not a joint of the model");
    }
    ids.push_back(id);
  }
  LoadedRobot reduced;
  std::vector<pinocchio::GeometryModel> geometry{collision_model, visual_model};
  std::vector<pinocchio::GeometryModel> reduced_geometry;
  pinocchio::buildReducedModel(model, geometry, ids, pinocchio::neutral(model), reduced.model,
                               reduced_geometry);
  reduced.collision_model = reduced_geometry.at(0);
  reduced.visual_model = reduced_geometry.at(1);
  reduced.q0 = pinocchio::neutral(reduced.model);
  reduced.rebuildData();
  return reduced;
}

void LoadedRobot::rebuildData() {
  data = pinocchio::Data(model);
  collision_data = pinocchio::GeometryData(collision_model);
  visual_data = pinocchio::GeometryData(visual_model);
}

LoadedRobot load_urdf(const std::filesystem::path& urdf_path,
                      const std::optional<pinocchio::JointModel>& root_joint,
                      const std::vector<std::string>& package_paths) {
  LoadedRobot robot;
  const std::string file = urdf_path.string();
  if (root_joint) {
    pinocchio::urdf::buildModel(file, *root_joint, robot.model);
  } else {
    pinocchio::urdf::buildModel(file, robot.model);
  }
  pinocchio::urdf::buildGeom(robot.model, file, pinocchio::COLLISION, robot.collision_model,
                             package_paths);
  pinocchio::urdf::buildGeom(robot.model, file, pinocchio::VISUAL, robot.visual_model,
                             package_paths);
  robot.q0 = pinocchio::neutral(robot.model);
  robot.rebuildData();
  return robot;
}

LoadedRobot load_robot_description(const std::string& name,
                                   const std::optional<pinocchio::JointModel>& root_joint,
                                   const std::optional<std::string>& commit) {
  const RobotDescription description = find_robot_description(name, commit);
  return load_urdf(description.urdf_path, root_joint, {description.package_path.string()});
}

}  // namespace velmora_robot_descriptions::loaders
