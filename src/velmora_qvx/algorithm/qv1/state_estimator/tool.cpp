#include "velmora_qvx/algorithm/qv1/state_estimator/tool.hpp"

#include <pinocchio/multibody.hpp>

#include "velmora_robot_descriptions/loaders/pinocchio.hpp"

#include <iostream>

namespace velmora_qvx::algorithm::qv1::state_estimator {

std::shared_ptr<const pinocchio::Model> read_urdf(const std::string& urdf_path) {
  // The checked loader: urdfdom alone reports an unreadable element (a mass "heavy") and builds
  // the model without it, which would replay against a wrong robot.
  auto model = std::make_shared<pinocchio::Model>(
      velmora_robot_descriptions::loaders::load_urdf_model(urdf_path));
  std::cout << "Model has " << model->nq << " configuration variables and " << model->nv
            << " velocity variables." << std::endl;
  return model;
}

}  // namespace velmora_qvx::algorithm::qv1::state_estimator
