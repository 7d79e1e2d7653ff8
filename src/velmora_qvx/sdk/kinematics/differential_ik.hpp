#pragma once

// Differential inverse kinematics on a pinocchio model: a configuration with its kinematic state,
// weighted tasks (a frame relative to another frame, a whole posture), and one step that solves
// a quadratic program for the joint displacement that best reduces every task's error within the
// joint position and velocity limits.
//
// Each step minimises, over the displacement dq (velocity v = dq / dt),
//     1/2 sum_tasks | W (J dq + gain * e) |^2  +  1/2 damping |dq|^2
// subject to  gain_limit * (q_min - q) <= dq <= gain_limit * (q_max - q)  and  |dq| <= v_max dt
// for every one-value joint, where e is the task error, J its derivative and W its cost weights.
// The program is solved by the Goldfarb-Idnani dual active-set method (eiquadprog).
//
// Of pinocchio this header brings only its forward declarations and the SE3 type of the tasks'
// targets: the model's work data is held by pointer, so a file that only drives an IK step does
// not compile pinocchio's model and data types. Files that read the model or the data include
// pinocchio's model headers themselves.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <pinocchio/multibody/fwd.hpp>
#include <pinocchio/spatial/se3.hpp>

namespace velmora_qvx::sdk::ik {

// A configuration that lies outside the model's position limits, where a step cannot start.
class NotWithinConfigurationLimits : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The quadratic program of a step has no solution (contradictory limits).
class NoSolutionFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A model configuration vector together with the kinematic state computed from it: joint and
// frame placements and the joint Jacobians, each computed when first read after an update.
// Works on its own copy of the model's data; the model itself is shared and must outlive the
// configuration.
class Configuration {
 public:
  Configuration(const pinocchio::Model& model, const pinocchio::Data& data,
                const Eigen::VectorXd& q, const pinocchio::GeometryModel* collision_model = nullptr,
                const pinocchio::GeometryData* collision_data = nullptr);
  // A copy computes its own data for the same model and q.
  Configuration(const Configuration& other);
  Configuration& operator=(const Configuration& other);
  ~Configuration();

  const pinocchio::Model& model() const { return *model_; }
  const pinocchio::Data& data() const;
  const Eigen::VectorXd& q() const { return q_; }
  const pinocchio::GeometryModel* collision_model() const { return collision_model_; }
  const pinocchio::GeometryData* collision_data() const { return collision_data_; }

  // Takes `q` as the new configuration and recomputes the kinematic state.
  void update(const Eigen::VectorXd& q);
  // Names the kinematic state: a new value, never used before by any configuration of the
  // process, after each update, so a value computed at one revision holds while it lasts.
  std::uint64_t revision() const { return revision_; }
  // Moves along the model velocity `v` for `dt` seconds on the configuration space.
  void integrate_inplace(const Eigen::VectorXd& v, double dt);

  // Index of a frame of the model; KeyError "Frame <name> not found in the robot." otherwise.
  pinocchio::FrameIndex frame_id(const std::string& frame) const;
  // Pose of `frame` in the world frame.
  pinocchio::SE3 get_transform_frame_to_world(const std::string& frame) const;
  // Pose of `source` in `dest`: maps coordinates in `source` to coordinates in `dest`.
  pinocchio::SE3 get_transform(const std::string& source, const std::string& dest) const;
  pinocchio::SE3 get_transform(pinocchio::FrameIndex source, pinocchio::FrameIndex dest) const;
  // 6 x nv Jacobian of the frame's velocity expressed in the frame itself (linear, angular).
  Eigen::MatrixXd frame_jacobian_local(pinocchio::FrameIndex frame) const;
  // Whether the frame is attached to the world itself (its Jacobian is zero).
  bool frame_is_fixed(pinocchio::FrameIndex frame) const;

  // Throws NotWithinConfigurationLimits when a one-value joint lies beyond its position limits
  // by more than `tolerance`.
  void check_limits(double tolerance = 1e-10) const;

 private:
  // A frame whose placement (in the data's oMf) and Jacobian follow q_, computed along the
  // support path of its joint alone: an IK step reads two or three frames of a model that has
  // hundreds, and an arm's frame moves with a dozen of its joints, not all of them.
  struct PlacedFrame {
    pinocchio::FrameIndex frame = 0;
    // Expressed at the frame's origin in the world's axes; zero outside the support's columns.
    Eigen::Matrix<double, 6, Eigen::Dynamic> jacobian;
    bool current = false;
  };

  // Frames added to the model after this configuration was made get their data here, and every
  // joint and frame placement and the joint Jacobians are brought up to date.
  void refresh_data() const;
  // The entry of `frame`, brought up to date for q_ if it is not.
  const PlacedFrame& place(pinocchio::FrameIndex frame) const;
  const pinocchio::SE3& frame_placement(pinocchio::FrameIndex frame) const;

  const pinocchio::Model* model_;
  std::unique_ptr<pinocchio::Data> data_;  // never null; recomputed from q_, so const reads fill it
  mutable bool joints_current_ = false;    // whether every oMi and joint Jacobian follows q_
  mutable bool frames_current_ = false;    // whether every oMf follows q_
  mutable std::vector<PlacedFrame> placed_;  // kept across updates: sized once per frame
  std::uint64_t revision_ = 0;
  Eigen::VectorXd q_;
  const pinocchio::GeometryModel* collision_model_;
  const pinocchio::GeometryData* collision_data_;
};

// A weighted objective on the configuration: an error to drive to zero and its Jacobian.
class Task {
 public:
  virtual ~Task() = default;
  // The task's error at `configuration`: zero when the task is met.
  virtual Eigen::VectorXd compute_error(const Configuration& configuration) const = 0;
  // Derivative of the error with respect to a displacement of the configuration (rows x nv).
  virtual Eigen::MatrixXd compute_jacobian(const Configuration& configuration) const = 0;
  // One weight per error row.
  virtual Eigen::VectorXd cost_weights(const Configuration& configuration) const = 0;
  // The frame the task places, if it places one.
  virtual const std::string* frame() const { return nullptr; }

  // Fraction of the error that one step aims to remove, in (0, 1].
  double gain = 1.0;
};

// Places `frame` relative to `root`: the target is the desired pose of `frame` in `root`. The
// error is log6(target^-1 * current), translation first, in the frame's own coordinates.
class RelativeFrameTask : public Task {
 public:
  RelativeFrameTask(std::string frame, std::string root, double position_cost,
                    double orientation_cost, double gain);

  void set_target(const pinocchio::SE3& target) {
    target_ = target;
    error_revision_ = 0;
  }
  void clear_target() {
    target_.reset();
    error_revision_ = 0;
  }
  const std::optional<pinocchio::SE3>& target() const { return target_; }
  const std::string* frame() const override { return &frame_; }
  const std::string& root() const { return root_; }
  double position_cost() const { return position_cost_; }
  double orientation_cost() const { return orientation_cost_; }

  Eigen::VectorXd compute_error(const Configuration& configuration) const override;
  Eigen::MatrixXd compute_jacobian(const Configuration& configuration) const override;
  Eigen::VectorXd cost_weights(const Configuration& configuration) const override;

 private:
  const pinocchio::SE3& checked_target() const;
  // Indices of the frame and the root in the configuration's model, looked up once per model.
  std::pair<pinocchio::FrameIndex, pinocchio::FrameIndex> frame_ids(
      const Configuration& configuration) const;

  std::string frame_;
  std::string root_;
  mutable const pinocchio::Model* ids_model_ = nullptr;
  mutable std::size_t ids_nframes_ = 0;
  mutable std::pair<pinocchio::FrameIndex, pinocchio::FrameIndex> ids_{0, 0};
  double position_cost_;
  double orientation_cost_;
  std::optional<pinocchio::SE3> target_;
  // The last error and the configuration revision it was computed at: a solve reads the error
  // of the configuration it has just measured for convergence.
  mutable std::uint64_t error_revision_ = 0;
  mutable Eigen::VectorXd error_;
};

// Pulls every joint towards a reference configuration. A floating root is left free.
class PostureTask : public Task {
 public:
  explicit PostureTask(double cost, double gain = 1.0);

  void set_target(const Eigen::VectorXd& q) { target_ = q; }
  void set_target_from_configuration(const Configuration& configuration) {
    target_ = configuration.q();
  }
  const std::optional<Eigen::VectorXd>& target() const { return target_; }
  double cost() const { return cost_; }

  Eigen::VectorXd compute_error(const Configuration& configuration) const override;
  Eigen::MatrixXd compute_jacobian(const Configuration& configuration) const override;
  Eigen::VectorXd cost_weights(const Configuration& configuration) const override;

 private:
  double cost_;
  std::optional<Eigen::VectorXd> target_;
};

// Names of the quadratic-program solvers this build offers.
std::vector<std::string> available_solvers();

// One differential-IK step: the model velocity that, applied for `dt`, best reduces the tasks'
// errors within the limits. `solver` must be one of available_solvers(). `damping` regularises
// the joint motions that no task constrains; it also keeps the program well conditioned, which
// the dual active-set method needs to meet the bounds accurately. With `safety_break` a
// configuration already outside its limits throws NotWithinConfigurationLimits.
Eigen::VectorXd solve_ik(const Configuration& configuration, const std::vector<const Task*>& tasks,
                         double dt, const std::string& solver = "quadprog", double damping = 1e-6,
                         bool safety_break = true);

// Gain applied to the distance to a position limit in one step.
inline constexpr double kConfigurationLimitGain = 0.5;

}  // namespace velmora_qvx::sdk::ik
