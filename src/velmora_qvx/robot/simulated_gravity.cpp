/*
 * Loads a URDF model once, resolves each robot joint to its indices in that model, and reuses the
 * indices for each torque calculation. A calculation takes the positions through the directions
 * and to_urdf(), evaluates gravity there, and comes back through to_joint_space() and the same
 * directions. The model data and the work vectors are overwritten by each call, so calls on one
 * object must not overlap.
 */
#include "velmora_qvx/robot/simulated_gravity.hpp"

#include <algorithm>
#include <numbers>
#include <stdexcept>

#include <pinocchio/algorithm/joint-configuration.hpp>
#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include "velmora_robot_descriptions/loaders/pinocchio.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace velmora_qvx::robot {

namespace {
constexpr double kRadPerDeg = std::numbers::pi / 180.0;
}

struct SimulatedGravity::Model {
  explicit Model(pinocchio::Model m)
      : model(std::move(m)), data(model), q(pinocchio::neutral(model)) {}
  // Declared first because members initialise in declaration order, and both data and q are built
  // from it.
  pinocchio::Model model;
  pinocchio::Data data;
  Eigen::VectorXd q;
};

SimulatedGravity::SimulatedGravity(const std::string& description,
                                   const std::vector<std::string>& model_joints,
                                   std::vector<double> directions)
    : directions_(std::move(directions)) {
  model_ = std::make_unique<Model>(velmora_robot_descriptions::loaders::load_urdf_model(
      velmora_robot_descriptions::find_robot_description(description).urdf_path));
  std::vector<std::string> names = model_joints;
  if (names.empty()) {
    // Entry 0 of pinocchio's joint names is the fixed "universe", so the robot's joints start at
    // entry 1.
    names.assign(model_->model.names.begin() + 1, model_->model.names.end());
  }
  if (names.size() != directions_.size()) {
    throw std::invalid_argument("simulated gravity: " + std::to_string(names.size()) +
                                " joints of " + description + " for " +
                                std::to_string(directions_.size()) + " directions");
  }
  for (const auto& name : names) {
    if (!model_->model.existJointName(name)) {
      throw std::invalid_argument("simulated gravity: " + description + " has no joint " + name);
    }
    const auto id = model_->model.getJointId(name);
    // Pinocchio numbers positions and velocities separately, so the posture is written through one
    // index and the torque read through the other.
    idx_q_.push_back(model_->model.idx_qs[id]);
    idx_v_.push_back(model_->model.idx_vs[id]);
  }
  joint_deg_.assign(directions_.size(), 0.0);
  urdf_deg_.assign(directions_.size(), 0.0);
  torque_.assign(directions_.size(), 0.0);
}

SimulatedGravity::~SimulatedGravity() = default;

void SimulatedGravity::to_urdf(std::span<double>) const {}
void SimulatedGravity::to_joint_space(std::span<const double>, std::span<double>) const {}

void SimulatedGravity::torques(std::span<const double> positions, std::span<double> torques) {
  // Clearing first leaves zero on devices beyond the joints, and on all devices when a span is too
  // short.
  std::fill(torques.begin(), torques.end(), 0.0);
  const std::size_t n = directions_.size();
  if (positions.size() < n || torques.size() < n) return;
  // Multiplying also undoes a direction of 1 or -1: an actuator at 30 degrees with direction -1
  // gives a joint at -30.
  for (std::size_t i = 0; i < n; ++i) joint_deg_[i] = directions_[i] * positions[i];
  std::copy(joint_deg_.begin(), joint_deg_.end(), urdf_deg_.begin());
  to_urdf(urdf_deg_);
  for (std::size_t i = 0; i < n; ++i) model_->q[idx_q_[i]] = urdf_deg_[i] * kRadPerDeg;
  const Eigen::VectorXd& g =
      pinocchio::computeGeneralizedGravity(model_->model, model_->data, model_->q);
  for (std::size_t i = 0; i < n; ++i) torque_[i] = g[idx_v_[i]];
  to_joint_space(urdf_deg_, torque_);
  // The generalised gravity is what holds the posture; gravity pulls the other way.
  for (std::size_t i = 0; i < n; ++i) torques[i] = -directions_[i] * torque_[i];
}

}  // namespace velmora_qvx::robot
