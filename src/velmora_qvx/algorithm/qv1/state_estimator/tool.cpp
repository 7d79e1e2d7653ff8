#include "velmora_qvx/algorithm/qv1/state_estimator/tool.hpp"

#include <pinocchio/multibody.hpp>
#include <pinocchio/parsers/urdf.hpp>

#include <iostream>

namespace velmora_qvx::algorithm::qv1::state_estimator {

std::shared_ptr<const pinocchio::Model> read_urdf(const std::string& urdf_path) {
  auto model = std::make_shared<pinocchio::Model>();
  pinocchio::urdf::buildModel(urdf_path, *model);
  std::cout << "Model has " << model->nq << " configuration variables and " << model->nv
            << " velocity variables." << std::endl;
  return model;
}

}  // namespace velmora_qvx::algorithm::qv1::state_estimator
