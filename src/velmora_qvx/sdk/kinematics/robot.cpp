/*
 * Turns requested poses for the arms and head into joint configurations by repeating ik::solve_ik
 * over a fixed set of weighted tasks, and computes the poses of the same chains from a joint
 * vector. A PoseTarget is checked, converted to an SE3 and stored in its chain's task; then Robot
 * iterates to convergence in one call, or IKContext advances one step per call. Targets live in
 * the Robot's tasks, so contexts and one-call solves on one robot share them, and ik_lock is held
 * while they are set or solved. If the solver throws, a snapshot taken beforehand puts the earlier
 * targets back. A context needs set_targets before step.
 */
#include "velmora_qvx/sdk/kinematics/robot.hpp"
#include "velmora_qvx/base/python_text.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include <pinocchio/algorithm/frames.hpp>
#include <pinocchio/algorithm/kinematics.hpp>
#include <pinocchio/multibody/joint/joint-free-flyer.hpp>

#include "velmora_qvx/sdk/core/logger.hpp"
#include "velmora_qvx/sdk/kinematics/differential_ik.hpp"
#include "velmora_robot_descriptions/loaders/pinocchio.hpp"

namespace velmora_qvx::sdk {
namespace {

// The module's logger: the SDK logging facade.
void log_ik_warning(const std::string& text) { Logger::instance().warning(text); }

// Written like a Python tuple: {4, 4} gives "(4, 4)", and a single dimension keeps its trailing
// comma, so {7} gives "(7,)".
std::string shape_text(const std::vector<std::size_t>& shape) {
  std::string out = "(";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    out += (i ? ", " : "") + std::to_string(shape[i]);
  }
  return out + (shape.size() == 1 ? ",)" : ")");
}

// The pose that a target describes. Beyond its shape, a target must hold finite numbers and a
// real rotation: a client's non-unit quaternion is normalised, a rotation block that is not
// orthonormal with determinant 1 is rejected, and small rounding in it is projected away.
pinocchio::SE3 target_pose(const PoseTarget& target) {
  // Product of the dimensions: 7 for {7}, 16 for {4, 4}. An empty shape would leave 1, but the
  // shape test rejects it before the count is used.
  std::size_t count = 1;
  for (const auto n : target.shape) {
    count *= n;
  }
  const bool xyzquat = target.shape == std::vector<std::size_t>{7};
  const bool matrix = target.shape == std::vector<std::size_t>{4, 4};
  if (!xyzquat && !matrix) {
    throw std::invalid_argument("Invalid target shape: " + shape_text(target.shape));
  }
  // The shape and the values are separate fields that can disagree; the fixed indices below rely
  // on this check to stay in bounds.
  if (target.values.size() != count) {
    throw std::invalid_argument("Invalid target: " + std::to_string(target.values.size()) +
                                " values for the shape " + shape_text(target.shape));
  }
  const auto& v = target.values;
  if (xyzquat) {
    if (!std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); })) {
      throw std::invalid_argument("Invalid target: values must be finite");
    }
    // Position comes first, then the quaternion as x, y, z, w, so the identity pose is 0, 0, 0, 0,
    // 0, 0, 1.
    return pinocchio::SE3(rotation_from_xyzw(v[3], v[4], v[5], v[6], "target"),
                          Eigen::Vector3d(v[0], v[1], v[2]));
  }
  Eigen::Matrix3d rotation;
  Eigen::Vector3d translation;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // Values are row-major: row 1, column 2 is v[6], and the translation is read from v[3], v[7]
      // and v[11].
      rotation(r, c) = v[r * 4 + c];
    }
    translation[r] = v[r * 4 + 3];
  }
  // Must precede the tolerance tests: a comparison with NaN is false, so a NaN would slip through
  // both of them.
  if (!rotation.allFinite() || !translation.allFinite()) {
    throw std::invalid_argument("Invalid target: values must be finite");
  }
  constexpr double kTolerance = 1e-5;
  const double orthonormal =
      (rotation.transpose() * rotation - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff();
  // Both tests are needed. A uniform scale of 1.001 puts 1.002 on the diagonal of the product and
  // fails the first; a mirror image is orthonormal but has determinant -1, so only the second
  // catches it.
  if (orthonormal > kTolerance || std::abs(rotation.determinant() - 1.0) > kTolerance) {
    throw std::invalid_argument("Invalid target: the rotation block is not a rotation");
  }
  return pinocchio::SE3(Eigen::Quaterniond(rotation).normalized().toRotationMatrix(), translation);
}

}  // namespace

PoseTarget PoseTarget::xyzquat(const Eigen::Matrix<double, 7, 1>& v) {
  return PoseTarget{{7}, std::vector<double>(v.data(), v.data() + 7)};
}

// Copied element by element because Eigen stores a Matrix4d by columns by default, while
// target_pose reads rows; copying m.data() straight across would transpose the pose.
PoseTarget PoseTarget::matrix(const Eigen::Matrix4d& m) {
  PoseTarget target{{4, 4}, std::vector<double>(16)};
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) {
      target.values[r * 4 + c] = m(r, c);
    }
  }
  return target;
}

// --- RobotWrapper: construction ---------------------------------------------------------------

namespace {

// The first solver on offer, or "quadprog" when it is among them.
std::string choose_solver() {
  const auto solvers = ik::available_solvers();
  if (solvers.empty()) {
    throw std::out_of_range("No quadratic-program solver is available");
  }
  if (std::find(solvers.begin(), solvers.end(), "quadprog") != solvers.end()) {
    return "quadprog";
  }
  return solvers.front();
}

}  // namespace

// The tasks are built in the body, once the base and the members exist, because _build_tasks reads
// the link names and fills tasks_.
Robot::Robot(const std::string& config_path) : RobotWrapper(config_path), solver_(choose_solver()) {
  _build_tasks();
}

Robot::Robot(const YAML::Node& config) : RobotWrapper(config), solver_(choose_solver()) {
  _build_tasks();
}

Robot::~Robot() = default;

// The arms weigh position 50 and orientation 10. The gain of 0.7 asks each step to remove about
// 70% of the error, so 0.10 falls to roughly 0.03 and then 0.009 while no limit interferes. The
// weights are squared in the program, so the posture's 0.001 barely competes with a frame task and
// mainly settles motions the frames leave free.
void Robot::_build_tasks() {
  tasks_.emplace_back("left_arm",
                      std::make_unique<ik::RelativeFrameTask>(left_link, base_link, 50, 10, 0.7));
  tasks_.emplace_back("right_arm",
                      std::make_unique<ik::RelativeFrameTask>(right_link, base_link, 50, 10, 0.7));
  // A position cost of zero leaves the head's place free: only its orientation steers the
  // solution.
  tasks_.emplace_back("head",
                      std::make_unique<ik::RelativeFrameTask>(head_link, base_link, 0.0, 1.0, 0.7));
  tasks_.emplace_back("posture", std::make_unique<ik::PostureTask>(0.001));
}

std::vector<std::string> Robot::task_names() const {
  std::vector<std::string> names;
  for (const auto& [name, task] : tasks_) {
    names.push_back(name);
  }
  return names;
}

// The reference stays valid if tasks_ reallocates, since the vector holds owning pointers; the raw
// pointers kept in task lists and snapshots depend on that.
ik::Task& Robot::task(const std::string& chain) {
  for (auto& [name, task] : tasks_) {
    if (name == chain) {
      return *task;
    }
  }
  throw KeyError("Chain " + chain + " not found in the robot.");
}

void Robot::set_posture_target_from_current_configuration() {
  auto lock = ik_lock();
  // The unchecked cast holds only as long as _build_tasks registers a PostureTask under "posture".
  auto& posture = static_cast<ik::PostureTask&>(task("posture"));
  posture.set_target(current_q());
}

// Returns the tasks in the order of the names. An empty target leaves the chain's stored one in
// place but still includes its task in the solve. The callers here already hold ik_lock, so the
// lock must allow the same thread to take it again.
std::vector<ik::Task*> Robot::set_task_targets(
    const std::vector<std::string>& chain_names,
    const std::vector<std::optional<PoseTarget>>& targets) {
  auto lock = ik_lock();
  std::vector<ik::Task*> tasks;
  const std::size_t n = std::min(chain_names.size(), targets.size());
  for (std::size_t i = 0; i < n; ++i) {
    ik::Task& named = task(chain_names[i]);
    if (targets[i]) {
      auto* frame_task = dynamic_cast<ik::RelativeFrameTask*>(&named);
      // Converted before the chain's kind is checked, so a malformed target given to the posture
      // chain is reported as malformed.
      const pinocchio::SE3 pose = target_pose(*targets[i]);
      if (!frame_task) {
        throw std::invalid_argument("Chain " + chain_names[i] + " takes no pose target");
      }
      frame_task->set_target(pose);
    }
    tasks.push_back(&named);
  }
  if (chain_names.size() != targets.size()) {
    throw std::invalid_argument(std::to_string(chain_names.size()) + " chain names for " +
                                std::to_string(targets.size()) + " targets");
  }
  return tasks;
}

// Records the present targets for put_back, with an empty pose meaning that none was set. Names
// that match no frame task are skipped here; an unknown one is left for task() to report. A
// repeated name yields equal entries, so restoring it twice changes nothing.
Robot::PoseTargets Robot::pose_targets(const std::vector<std::string>& chain_names) {
  PoseTargets targets;
  for (const auto& chain : chain_names) {
    for (auto& [name, task] : tasks_) {
      auto* frame_task = dynamic_cast<ik::RelativeFrameTask*>(task.get());
      if (name != chain || !frame_task) continue;
      std::optional<Eigen::Matrix4d> pose;
      if (frame_task->target()) pose = frame_task->target()->toHomogeneousMatrix();
      targets.emplace_back(frame_task, pose);
    }
  }
  return targets;
}

void Robot::put_back(const PoseTargets& targets) {
  for (const auto& [task, pose] : targets) {
    if (pose) {
      task->set_target(pinocchio::SE3(*pose));
    } else {
      task->clear_target();
    }
  }
}

// A vector of Task* does not convert to a vector of const Task*, which solve_ik takes, so the
// pointers are copied.
std::vector<const ik::Task*> Robot::task_list(const std::vector<ik::Task*>& tasks) const {
  return std::vector<const ik::Task*>(tasks.begin(), tasks.end());
}

// `tasks` must not be empty, or 0 / 0 would give NaN; both callers make sure of it. The errors are
// not scaled by the cost weights: norms of 0.02 and 0.04 give 0.03.
double Robot::mean_error(const ik::Configuration& configuration,
                         const std::vector<ik::Task*>& tasks) {
  // Mean of the tasks' error norms, each taken on its own so that tasks of different sizes
  // (a posture with frames) can be measured together.
  double sum = 0.0;
  for (const ik::Task* task : tasks) {
    sum += task->compute_error(configuration).norm();
  }
  return sum / static_cast<double>(tasks.size());
}

InverseKinematicsResult Robot::inverse_kinematics(
    const std::vector<std::string>& chain_names,
    const std::vector<std::optional<PoseTarget>>& targets, double dt, int max_iter,
    double convergence_threshold, std::optional<std::chrono::nanoseconds> time_limit) {
  auto lock = ik_lock();
  // Read after the lock is taken, so waiting for another solve does not use up the time limit.
  const auto start = std::chrono::steady_clock::now();
  // Must be taken before set_task_targets overwrites the targets. It is used only when solve
  // throws; a solve that merely fails to converge keeps the new ones.
  const PoseTargets before = pose_targets(chain_names);
  const std::vector<ik::Task*> tasks = set_task_targets(chain_names, targets);
  if (tasks.empty()) {
    throw std::invalid_argument("Inverse kinematics needs at least one chain");
  }
  try {
    return solve(tasks, dt, max_iter, convergence_threshold, time_limit, start);
  } catch (...) {
    put_back(before);
    throw;
  }
}

InverseKinematicsResult Robot::solve(const std::vector<ik::Task*>& tasks, double dt, int max_iter,
                                     double convergence_threshold,
                                     std::optional<std::chrono::nanoseconds> time_limit,
                                     std::chrono::steady_clock::time_point start) {
  // The configuration is reused between calls, which spares building new model data, and restarts
  // from the current joints each time. Being shared, it relies on the caller holding ik_lock.
  if (solve_configuration_) {
    solve_configuration_->update(current_q());
  } else {
    solve_configuration_ = make_configuration(current_q());
  }
  ik::Configuration* configuration = solve_configuration_.get();
  InverseKinematicsResult result;
  // With max_iter of zero or less the loop never runs, and infinity makes the result unconverged
  // with an empty path.
  result.error = std::numeric_limits<double>::infinity();
  bool out_of_time = false;
  for (int i = 0; i < max_iter; ++i) {
    const Eigen::VectorXd velocity = ik::solve_ik(*configuration, task_list(tasks), dt, solver_);
    configuration->integrate_inplace(velocity, dt);
    result.path.push_back(q_pin2real(configuration->q()));
    result.error = mean_error(*configuration, tasks);
    if (result.error < convergence_threshold) {
      break;
    }
    // Checked after the step and after convergence, so even a zero limit allows one iteration, and
    // a solution found late still counts as converged.
    if (time_limit && std::chrono::steady_clock::now() - start >= *time_limit) {
      // Running out of time on the last allowed iteration is reported as the iteration limit: with
      // max_iter 10 and i = 9, 10 < 10 is false.
      out_of_time = i + 1 < max_iter;
      break;
    }
  }
  result.converged = result.error < convergence_threshold;
  if (!result.converged) {
    if (out_of_time) {
      log_ik_warning("Failed to converge within the time limit after " +
                     std::to_string(result.path.size()) +
                     " iterations. Error: " + base::float_repr(result.error));
    } else {
      log_ik_warning("Failed to converge after " + std::to_string(max_iter) +
                     " iterations. Error: " + base::float_repr(result.error));
    }
  }
  return result;
}

// The context gets a configuration of its own, so its progress survives one-call solves. It keeps
// a pointer to this robot, which must outlive it.
IKContext Robot::make_inverse_kinematics_context(const std::vector<std::string>& chain_names,
                                                 double convergence_threshold) {
  return IKContext(*this, make_configuration(current_q()), chain_names, convergence_threshold);
}

std::vector<Eigen::Matrix4d> Robot::forward_kinematics(const std::vector<std::string>& chain_names,
                                                       const std::optional<Eigen::VectorXd>& q) {
  // All names are resolved first, so an unknown chain, or one without a frame such as the posture,
  // throws before any pose is computed.
  std::vector<std::string> frames;
  for (const auto& chain : chain_names) {
    const std::string* frame = task(chain).frame();
    if (!frame) {
      throw std::invalid_argument("Chain " + chain + " has no frame to place");
    }
    frames.push_back(*frame);
  }
  // Without a given vector the current model vector is used as such, never re-read by length.
  const Eigen::VectorXd q_pin = q ? to_model_vector(*q) : current_q();
  std::vector<Eigen::Matrix4d> poses;
  for (const auto& frame : frames) {
    check_frame_exists(base_link);
    check_frame_exists(frame);
    poses.push_back(transform_at(frame, base_link, q_pin));
  }
  return poses;
}

// --- IKContext ---------------------------------------------------------------------------------

IKContext::IKContext(Robot& robot, std::unique_ptr<ik::Configuration> configuration,
                     std::vector<std::string> chain_names, double convergence_threshold)
    : robot_(&robot),
      configuration_(std::move(configuration)),
      chain_names_(std::move(chain_names)),
      convergence_threshold_(convergence_threshold) {}

IKContext::IKContext(IKContext&&) noexcept = default;
IKContext& IKContext::operator=(IKContext&&) noexcept = default;
IKContext::~IKContext() = default;

void IKContext::set_targets(const std::vector<std::optional<PoseTarget>>& new_targets) {
  auto lock = robot_->ik_lock();
  // Only the first call since the last solved step takes a snapshot. If targets A and then B are
  // set before a step that fails, the targets from before A return, not A.
  if (!unsolved_) unsolved_ = robot_->pose_targets(chain_names_);
  tasks_ = robot_->set_task_targets(chain_names_, new_targets);
}

Eigen::VectorXd IKContext::step(double dt) {
  auto lock = robot_->ik_lock();
  if (!tasks_) {
    throw std::logic_error("The inverse-kinematics context has no targets: call set_targets first");
  }
  if (tasks_->empty()) {
    throw std::invalid_argument("The inverse-kinematics context has no chain to solve");
  }
  Eigen::VectorXd velocity;
  try {
    velocity = ik::solve_ik(*configuration_, robot_->task_list(*tasks_), dt, robot_->solver());
  } catch (...) {
    // The targets the solver failed on are not kept.
    if (unsolved_) Robot::put_back(*unsolved_);
    unsolved_.reset();
    throw;
  }
  // The solver accepted the targets, so they become the ones a later failure returns to.
  unsolved_.reset();
  configuration_->integrate_inplace(velocity, dt);
  last_error_ = Robot::mean_error(*configuration_, *tasks_);
  // Convergence describes this step: a later target far from the configuration clears it.
  converged_ = last_error_ < convergence_threshold_;
  return robot_->q_pin2real(configuration_->q());
}

// Clears only the convergence flag; the targets and the configuration reached so far are kept.
IKContext& IKContext::open() {
  converged_ = false;
  return *this;
}

}  // namespace velmora_qvx::sdk
