#pragma once

// The inverse kinematics of a robot's kinematic model for the arms and the head (Robot,
// IKContext) on the model of robot_wrapper.hpp, whose notes on vectors, units and threads hold
// here too. Inverse-kinematics solves and context steps of one Robot share its task targets and
// run one at a time (ik_lock()).

#include <Eigen/Core>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmora_qvx/sdk/kinematics/robot_wrapper.hpp"

namespace velmora_qvx::sdk {

// A pose target: [x, y, z, qx, qy, qz, qw] (shape (7,)) or a 4x4 homogeneous matrix (shape
// (4, 4), row-major values), the pose of a chain's frame in "base_link". Other shapes are
// rejected when the target is applied.
struct PoseTarget {
  std::vector<std::size_t> shape;
  std::vector<double> values;  // row-major

  static PoseTarget xyzquat(const Eigen::Matrix<double, 7, 1>& v);
  static PoseTarget matrix(const Eigen::Matrix4d& m);
};

struct InverseKinematicsResult {
  std::vector<Eigen::VectorXd> path;  // robot-order vectors, one per iteration
  bool converged = false;             // the last error was below the threshold
  double error = 0.0;                 // the last error (infinity when no iteration ran)
};

class IKContext;

class Robot : public RobotWrapper {
 public:
  explicit Robot(const std::string& config_path);
  explicit Robot(const YAML::Node& config);
  ~Robot() override;

  const std::string base_link = "base_link";
  const std::string left_link = "left_end_effector_link";
  const std::string right_link = "right_end_effector_link";
  const std::string head_link = "head_yaw_link";

  const std::string& solver() const { return solver_; }
  // Chain names in table order: "left_arm", "right_arm", "head", "posture".
  std::vector<std::string> task_names() const;
  ik::Task& task(const std::string& chain);

  void set_posture_target_from_current_configuration();
  // Gives the named chains their targets (an absent target keeps the chain's current one) and
  // returns their tasks in order. KeyError "Chain <name> not found in the robot." for an unknown
  // chain; std::invalid_argument "Invalid target shape: (...)" for a target of another shape, and
  // for non-finite values, a quaternion of zero length or a rotation block that is not a
  // rotation. Pairs before a failing one keep their new targets.
  std::vector<ik::Task*> set_task_targets(const std::vector<std::string>& chain_names,
                                          const std::vector<std::optional<PoseTarget>>& targets);

  // Iterates differential-IK steps from the current configuration until the mean task error is
  // below the threshold, at most `max_iter` times and, when given, for at most `time_limit`.
  // The path is returned also when the solve did not converge; `converged` tells.
  InverseKinematicsResult inverse_kinematics(
      const std::vector<std::string>& chain_names,
      const std::vector<std::optional<PoseTarget>>& targets, double dt = 0.01, int max_iter = 10000,
      double convergence_threshold = 1e-8,
      std::optional<std::chrono::nanoseconds> time_limit = std::nullopt);

  IKContext make_inverse_kinematics_context(const std::vector<std::string>& chain_names,
                                            double convergence_threshold = 1e-8);

  // Pose of each chain's frame in "base_link", at `q` (robot order or model vector) or at the
  // current configuration.
  std::vector<Eigen::Matrix4d> forward_kinematics(
      const std::vector<std::string>& chain_names,
      const std::optional<Eigen::VectorXd>& q = std::nullopt);

  // Serialises solves and context steps on this robot. Hold it across a context's set_targets
  // and the step that follows so no other caller changes the targets in between.
  std::unique_lock<std::recursive_mutex> ik_lock() { return std::unique_lock(ik_mutex_); }

 private:
  friend class IKContext;

  // The pose targets of the named chains' frame tasks as they are (absent where a chain has
  // none yet), to be put back when a solve fails on new ones: a target the solver cannot work
  // with (a position of 1e300 m) kept as the chain's target fails every later solve that keeps
  // the chain's target. Unknown chains and the posture are left out.
  using PoseTargets =
      std::vector<std::pair<ik::RelativeFrameTask*, std::optional<Eigen::Matrix4d>>>;
  PoseTargets pose_targets(const std::vector<std::string>& chain_names);
  static void put_back(const PoseTargets& targets);
  InverseKinematicsResult solve(const std::vector<ik::Task*>& tasks, double dt, int max_iter,
                                double convergence_threshold,
                                std::optional<std::chrono::nanoseconds> time_limit,
                                std::chrono::steady_clock::time_point start);

  void _build_tasks();
  std::vector<const ik::Task*> task_list(const std::vector<ik::Task*>& tasks) const;
  static double mean_error(const ik::Configuration& configuration,
                           const std::vector<ik::Task*>& tasks);

  std::string solver_;
  std::vector<std::pair<std::string, std::unique_ptr<ik::Task>>> tasks_;
  std::recursive_mutex ik_mutex_;
  // Working configuration of inverse_kinematics, reused from solve to solve (under ik_mutex_).
  std::unique_ptr<ik::Configuration> solve_configuration_;
};

// Runs the inverse kinematics one step per call on a configuration of its own, with targets
// that may change between steps. Made by Robot::make_inverse_kinematics_context; must not
// outlive its robot.
class IKContext {
 public:
  IKContext(IKContext&&) noexcept;
  IKContext& operator=(IKContext&&) noexcept;
  ~IKContext();

  // One step of `dt` seconds; returns the new robot-order joint vector.
  Eigen::VectorXd step(double dt);
  void set_targets(const std::vector<std::optional<PoseTarget>>& new_targets);
  // Starts a run of steps: clears `converged`, keeps the configuration.
  IKContext& open();
  void close() {}

  // Whether the last step's error was below the threshold.
  bool converged() const { return converged_; }
  double last_error() const { return last_error_; }
  const std::vector<std::string>& chain_names() const { return chain_names_; }
  double convergence_threshold() const { return convergence_threshold_; }
  const ik::Configuration& configuration() const { return *configuration_; }

 private:
  friend class Robot;
  IKContext(Robot& robot, std::unique_ptr<ik::Configuration> configuration,
            std::vector<std::string> chain_names, double convergence_threshold);

  Robot* robot_;
  std::unique_ptr<ik::Configuration> configuration_;
  std::vector<std::string> chain_names_;
  double convergence_threshold_;
  bool converged_ = false;
  double last_error_ = std::numeric_limits<double>::infinity();
  std::optional<std::vector<ik::Task*>> tasks_;
  // The chains' targets before the first set_targets since the last step that solved.
  std::optional<Robot::PoseTargets> unsolved_;
};

}  // namespace velmora_qvx::sdk
