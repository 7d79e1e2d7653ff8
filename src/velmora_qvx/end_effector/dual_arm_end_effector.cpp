/*
 * Keeps one configuration of the whole robot and moves its arms by differential inverse
 * kinematics. The constructor loads the model, adds the hand frames, and only then builds the
 * configuration and the two hand tasks on it. Targets are converted to the torso frame and stored
 * in the tasks; a solve turns them into a velocity, which is integrated into the configuration.
 * Transforms and arm vectors are read from that same configuration, so each step starts where the
 * previous step or reset left it.
 */
#include "velmora_qvx/end_effector/dual_arm_end_effector.hpp"

#include <algorithm>
#include <stdexcept>

#include <pinocchio/multibody/joint/joint-free-flyer.hpp>
#include <pinocchio/multibody/joint/joint-generic.hpp>
#include <pinocchio/multibody/model.hpp>

#include "velmora_qvx/sdk/core/key_error.hpp"
#include "velmora_qvx/sdk/kinematics/differential_ik.hpp"
#include "velmora_robot_descriptions/loaders/pinocchio.hpp"

namespace velmora_qvx::end_effector {

namespace ik = sdk::ik;
using velmora_robot_descriptions::loaders::LoadedRobot;

namespace {

constexpr const char* kTorso = "link_torso";
constexpr double kPositionCost = 0.95;
constexpr double kOrientationCost = 0.5;  // the same weight on each rotation axis
constexpr double kTaskGain = 0.5;

// The meshes of a URDF kept in a folder "urdf" lie in its sibling folder "meshes"; the path is
// folded textually, without consulting the file system.
std::filesystem::path mesh_dir(const std::string& urdf_path) {
  return (std::filesystem::path(urdf_path).parent_path() / "../meshes").lexically_normal();
}

// Adds a frame that coincides with the joint's own frame, since its placement is the identity;
// parent_frame only sets its place in the frame tree. Both names are checked first because
// pinocchio's id lookups return an out-of-range index for an unknown name instead of throwing.
int add_hand_frame(pinocchio::Model& model, const std::string& name, const std::string& joint,
                   const std::string& parent_frame) {
  if (!model.existJointName(joint)) {
    throw std::invalid_argument("The robot model has no joint " + joint + ".");
  }
  if (!model.existFrame(parent_frame)) {
    throw std::invalid_argument("The robot model has no frame " + parent_frame + ".");
  }
  const auto index =
      model.addFrame(pinocchio::Frame(name, model.getJointId(joint), model.getFrameId(parent_frame),
                                      pinocchio::SE3::Identity(), pinocchio::OP_FRAME));
  return static_cast<int>(index);
}

// Takes the upper-left block as the rotation, without normalizing it, and ignores the bottom row.
pinocchio::SE3 to_se3(const Eigen::Matrix4d& m) {
  return pinocchio::SE3(Eigen::Matrix3d(m.topLeftCorner<3, 3>()),
                        Eigen::Vector3d(m.topRightCorner<3, 1>()));
}

}  // namespace

// Defined here so that the header needs only a forward declaration. The robot is declared first
// and therefore destroyed last, after the configuration built on its model and data.
struct DualArmEndEffector::Model {
  explicit Model(LoadedRobot loaded) : robot(std::move(loaded)) {}
  LoadedRobot robot;
  std::unique_ptr<ik::Configuration> configuration;
  std::unique_ptr<ik::RelativeFrameTask> left_hand_task;
  std::unique_ptr<ik::RelativeFrameTask> right_hand_task;
};

// dt reads rate, so rate must stay declared before dt in the class: members are initialized in
// declaration order. For a URDF at /a/urdf/x.urdf the mesh folder becomes /a/meshes.
DualArmEndEffector::DualArmEndEffector(
    std::string robot_name_in, const std::string& urdf_path, int control_frequency,
    std::vector<std::shared_ptr<velmora_core::JointRotary>> joints)
    : velmora_core::EndEffectorBase(std::move(joints)),
      robot_name(std::move(robot_name_in)),
      frequency(control_frequency),
      rate(control_frequency),
      dt(rate.period()),
      model_(std::make_unique<Model>(velmora_robot_descriptions::loaders::load_urdf(
          urdf_path, pinocchio::JointModelFreeFlyer(), {mesh_dir(urdf_path).string()}))),
      package_dir_(mesh_dir(urdf_path)) {
  auto& model = model_->robot.model;
  // The floating base takes 7 values and the 32 joints one each, giving 39. The fixed arm offsets
  // depend on this layout; the check covers the total, not the order of the joints.
  if (model.nq != kConfigurationSize) {
    throw std::invalid_argument("The robot model has " + std::to_string(model.nq) +
                                " configuration values, not " + std::to_string(kConfigurationSize) +
                                ".");
  }
  if (!model.existFrame(kTorso)) {
    throw std::invalid_argument(std::string("The robot model has no frame ") + kTorso + ".");
  }
  left_ee_frame = add_hand_frame(model, "left_ee_frame", "l_wrist_pitch", "l_hand_pitch");
  right_ee_frame = add_hand_frame(model, "right_ee_frame", "r_wrist_pitch", "r_hand_pitch");
  // The data was sized for the model before the two hand frames were added, so it is rebuilt
  // before the configuration uses it.
  model_->robot.rebuildData();
  model_->configuration =
      std::make_unique<ik::Configuration>(model, model_->robot.data, model_->robot.q0);
  // Neither task has a target yet, so a solve without arguments needs earlier targets for both
  // hands.
  model_->left_hand_task = std::make_unique<ik::RelativeFrameTask>(
      "left_ee_frame", kTorso, kPositionCost, kOrientationCost, kTaskGain);
  model_->right_hand_task = std::make_unique<ik::RelativeFrameTask>(
      "right_ee_frame", kTorso, kPositionCost, kOrientationCost, kTaskGain);
  const auto solvers = ik::available_solvers();
  if (solvers.empty()) {
    throw std::runtime_error("No quadratic-program solver is available.");
  }
  // Prefers quadprog when it is present, otherwise takes the first solver listed.
  solver = std::find(solvers.begin(), solvers.end(), "quadprog") != solvers.end() ? "quadprog"
                                                                                  : solvers[0];
  model_->configuration->update(model_->robot.q0);
}

// Defined where Model is complete, as the unique_ptr needs to delete it.
DualArmEndEffector::~DualArmEndEffector() = default;

std::vector<std::string> DualArmEndEffector::frame_names() const {
  std::vector<std::string> names;
  names.reserve(model_->robot.model.frames.size());
  for (const auto& frame : model_->robot.model.frames) {
    names.push_back(frame.name);
  }
  return names;
}

void DualArmEndEffector::resetq(const Eigen::VectorXd& q) {
  if (q.size() != kArmJoints) {
    throw std::invalid_argument("The arm vector has " + std::to_string(q.size()) + " values, not " +
                                std::to_string(kArmJoints) + ".");
  }
  // Starting from zeros discards the previous base pose and the other joints. The quaternion
  // occupies indices 3 to 6, and leaving it all zero would not be a valid rotation.
  Eigen::VectorXd full = Eigen::VectorXd::Zero(kConfigurationSize);
  full[6] = 1.0;  // identity orientation, scalar last
  full.segment(kArmStart, kArmJoints) = q;
  model_->configuration->update(full);
}

Eigen::Matrix4d DualArmEndEffector::get_transform(const std::string& to_frame,
                                                  const std::string& from_frame) const {
  const auto names = frame_names();
  // The order of this list decides which name is reported when both are unknown.
  for (const auto* name : {&from_frame, &to_frame}) {
    if (std::find(names.begin(), names.end(), *name) == names.end()) {
      throw sdk::KeyError("Frame " + *name + " not found in the robot.");
    }
  }
  return model_->configuration->get_transform(to_frame, from_frame).toHomogeneousMatrix();
}

void DualArmEndEffector::set_target_for_task(ik::RelativeFrameTask& task,
                                             const Eigen::Matrix4d& target,
                                             const std::string& from_frame) {
  // Chains torso-from-source with source-from-target. The product uses the current configuration,
  // so the stored target stays fixed to the torso even if from_frame moves later. With from_frame
  // equal to the torso, the first factor is the identity.
  const Eigen::Matrix4d t = get_transform(kTorso, from_frame) * target;
  task.set_target(to_se3(t));
}

Eigen::VectorXd DualArmEndEffector::inverse_kinematics(
    const std::optional<Eigen::Matrix4d>& l_target,
    const std::optional<Eigen::Matrix4d>& r_target) {
  if (l_target) set_target_for_task(*model_->left_hand_task, *l_target, kTorso);
  if (r_target) set_target_for_task(*model_->right_hand_task, *r_target, kTorso);
  std::vector<const ik::Task*> tasks;
  if (r_target) tasks.push_back(model_->right_hand_task.get());
  if (l_target) tasks.push_back(model_->left_hand_task.get());
  // Without new targets both hands keep pursuing their stored ones, so repeated calls can continue
  // an approach.
  if (tasks.empty()) {
    tasks = {model_->right_hand_task.get(), model_->left_hand_task.get()};
  }
  // The velocity has one entry fewer than the configuration, 38 against 39, because the base
  // orientation is a quaternion with three degrees of freedom. It therefore has to be integrated
  // rather than added to q.
  const Eigen::VectorXd velocity = ik::solve_ik(*model_->configuration, tasks, dt, solver);
  model_->configuration->integrate_inplace(velocity, dt);
  return arm_q();
}

const Eigen::VectorXd& DualArmEndEffector::q() const { return model_->configuration->q(); }

const ik::Configuration& DualArmEndEffector::configuration() const {
  return *model_->configuration;
}

ik::RelativeFrameTask& DualArmEndEffector::left_hand_task() { return *model_->left_hand_task; }
ik::RelativeFrameTask& DualArmEndEffector::right_hand_task() { return *model_->right_hand_task; }

const LoadedRobot& DualArmEndEffector::robot() const { return model_->robot; }

// The left hand comes first here, unlike the task order in inverse_kinematics.
std::pair<Eigen::Matrix4d, Eigen::Matrix4d> DualArmEndEffector::hand_poses() const {
  return {get_transform("left_ee_frame", kTorso), get_transform("right_ee_frame", kTorso)};
}

}  // namespace velmora_qvx::end_effector
