#pragma once

// The kinematic model of a robot (RobotWrapper), configured by the `robot_config` section of the
// robot's YAML file; robot.hpp adds its inverse kinematics for the arms and the head.
//
// Vectors:
// - robot order: one value per name of config().joint_names, in that order, locked joints
//   included (they read 0.0 and are ignored when written);
// - model order: the reduced model's configuration vector (nq) or velocity vector (nv), a
//   joint's value at its idx_q or idx_v.
// Units are radians and metres unless a `degrees` flag says otherwise.
//
// Thread safety: the model's current configuration and its data are guarded, so the server loop
// can update them while callback threads read poses; every operation sees the configuration
// wholly before or wholly after a concurrent set_joint_positions or set_measured_positions.
// Inverse-kinematics solves and context steps of one Robot share its task targets and run one at a
// time (ik_lock()). add_frame, set_joint_limits and set_velocity_limit change the model itself:
// call them while no solve runs.

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <pinocchio/multibody/fwd.hpp>

#include "velmora_qvx/sdk/core/key_error.hpp"
#include "velmora_qvx/sdk/kinematics/robot_config.hpp"
#include "velmora_qvx/viewer/display_thread.hpp"

namespace YAML {
class Node;
}
namespace velmora_robot_descriptions::loaders {
class LoadedRobot;
}
namespace velmora_qvx::viewer {
class MeshcatVisualizer;
}  // namespace velmora_qvx::viewer

namespace velmora_qvx::sdk {

namespace ik {
class Configuration;
class Task;
class RelativeFrameTask;
class PostureTask;
}  // namespace ik

// Indices of one joint of the model.
struct JointEntry {
  std::size_t id;  // index in the model's joint list
  int idx_q;       // first entry in the configuration vector
  int idx_v;       // first entry in the velocity vector
  int nq;
  int nv;
};

class RobotWrapper {
 public:
  // From the path of a YAML file whose top level is the section.
  explicit RobotWrapper(const std::string& config_path);
  // From an already loaded section.
  explicit RobotWrapper(const YAML::Node& config);
  virtual ~RobotWrapper();
  RobotWrapper(const RobotWrapper&) = delete;
  RobotWrapper& operator=(const RobotWrapper&) = delete;

  const RobotConfig& config() const { return config_; }
  // The loaded robot (reduced when joints are locked): model, data, geometry, neutral q0.
  velmora_robot_descriptions::loaders::LoadedRobot& robot() { return *robot_; }
  const velmora_robot_descriptions::loaders::LoadedRobot& robot() const { return *robot_; }
  // The differential-IK configuration that follows the measured joints, brought up to date
  // first. Read it under state_lock() when other threads may set joint positions.
  const ik::Configuration& configuration() const { return up_to_date(); }
  // The 3-D viewer, present only when config().visualize is true (null otherwise), and its
  // lock, which exists together with it: hold *viz_lock() while using viz().
  viewer::MeshcatVisualizer* viz() const { return viz_.get(); }
  std::mutex* viz_lock() const { return viz_lock_.get(); }

  // A new differential-IK configuration over this model at the model vector `q`.
  std::unique_ptr<ik::Configuration> make_configuration(const Eigen::VectorXd& q) const;

  const pinocchio::Model& model() const;
  pinocchio::Model& model();
  pinocchio::Data& data();
  const Eigen::VectorXd& q0() const;
  std::vector<std::string> link_names() const;
  std::vector<std::string> dof_joint_names() const;
  std::vector<std::string> active_joint_names() const;

  // Current joint positions in robot order; writing clamps to the limits.
  Eigen::VectorXd q_real() const;
  void set_q_real(const Eigen::VectorXd& q);

  // Measured joint velocities (robot order, rad/s) become the model's velocity state, which
  // get_v_from_name and dq_real2pin read; locked joints are skipped. Until a caller feeds them
  // the state holds zeros. std::invalid_argument for a vector of another length.
  void set_joint_velocities(const Eigen::VectorXd& dq_real);

  Eigen::VectorXd q_real2pin(const Eigen::VectorXd& q_real) const;
  Eigen::VectorXd q_pin2real(const Eigen::VectorXd& q_pin) const;
  Eigen::VectorXd dq_real2pin(const Eigen::VectorXd& dq_real) const;
  Eigen::VectorXd dq_pin2real(const Eigen::VectorXd& dq_pin) const;

  // std::out_of_range "Joint <name> not found in robot model" for a name the model lacks
  // (a locked joint included).
  JointEntry get_joint_by_name(const std::string& name) const;
  int get_idx_q_from_name(const std::string& name) const;
  double get_q_from_name(const std::string& name) const;
  int get_idx_v_from_name(const std::string& name) const;
  double get_v_from_name(const std::string& name) const;

  // Attaches an operational frame to the joint that carries `parent`, at `transform` relative
  // to that joint (identity when absent). Warns and adds nothing when `frame_name` is already a
  // frame of the model or `parent` is not.
  void add_frame(const std::string& frame_name, const std::string& parent,
                 const std::optional<Eigen::Isometry3d>& transform = std::nullopt);

  void set_joint_positions(const std::vector<std::string>& joint_names,
                           const std::vector<double>& positions, bool degrees = false,
                           bool clip = true);
  // The measured joint positions (robot order, rad, clamped to the limits as above) become the
  // current configuration. Only the vector is stored: the kinematics (placements, Jacobians)
  // follow when something reads the configuration, so a control loop that sets the positions
  // every tick pays for them only when a caller asks. Allocates nothing. The exceptions of
  // set_joint_positions for a name the model lacks or a vector of another length, before
  // anything changes.
  void set_measured_positions(std::span<const double> q_real);
  Eigen::VectorXd get_joint_positions(const std::vector<std::string>& joint_names,
                                      bool degrees = false) const;
  void set_joint_limits(const std::string& joint_name, double lower, double upper);
  void set_velocity_limit(const std::string& joint_name, double limit);

  // `q` with one entry per name of config().joint_names is robot order; one with the model's nq
  // entries is a model configuration vector; any other length is rejected.
  Eigen::Isometry3d frame_placement(const Eigen::VectorXd& q, const std::string& frame_name);
  std::vector<Eigen::Matrix4d> get_transforms(const std::vector<std::string>& frame_names) const;
  // Shows the current configuration, or the robot-order vector `q_real` without changing the
  // configuration, in the viewer; nothing without a viewer. Holds viz_lock() while drawing.
  void update_display(const std::optional<Eigen::VectorXd>& q_real = std::nullopt);
  // Shows the current configuration from the viewer's own thread, under viz_lock(), and
  // returns at once; configurations requested faster than the viewer draws are skipped, the
  // newest one is always drawn. Nothing without a viewer. Called every tick of the robot
  // server: no waiting on the viewer, no allocation.
  void request_display();
  // Waits until the configurations requested so far are drawn (or skipped for a newer one).
  void flush_display();
  // What the viewer's thread has done so far; zeros without a viewer.
  viewer::DisplayCounts display_counts() const;
  // Pose of `to_frame` in `from_frame`, at `q` (read as frame_placement reads it) or at the
  // current configuration. KeyError "Frame <name> not found in the robot.", from_frame first.
  Eigen::Matrix4d get_transform(const std::string& to_frame, const std::string& from_frame,
                                const std::optional<Eigen::VectorXd>& q = std::nullopt);
  // Forward kinematics of a robot-order vector on the model's data (joint placements only).
  void compute_forward_kinematics(const Eigen::VectorXd& qpos);

  // Holds the current configuration still (for reading configuration() directly).
  std::unique_lock<std::mutex> state_lock() const { return std::unique_lock(state_mutex_); }

 protected:
  // The current model configuration vector, read as one whole vector.
  Eigen::VectorXd current_q() const;
  // A given vector as a model configuration vector (robot order converted).
  Eigen::VectorXd to_model_vector(const Eigen::VectorXd& q) const;
  Eigen::Isometry3d frame_placement_model(const Eigen::VectorXd& q_pin,
                                          const std::string& frame_name);
  Eigen::Matrix4d transform_at(const std::string& to_frame, const std::string& from_frame,
                               const Eigen::VectorXd& q_pin);
  // KeyError "Frame <name> not found in the robot." unless the model has the frame.
  void check_frame_exists(const std::string& frame) const;

 private:
  void build();
  bool is_locked(const std::string& name) const;

  // Where each configured joint sits in the model, resolved once: joints never change after
  // construction. A slot of a name the model lacks keeps -1 and fails when converted.
  struct JointSlot {
    bool locked;
    int idx_q;
    int idx_v;
  };
  template <bool Velocity>
  Eigen::VectorXd real_to_model(Eigen::VectorXd base, const Eigen::VectorXd& values) const;
  template <bool Velocity>
  Eigen::VectorXd model_to_real(const Eigen::VectorXd& values) const;
  int slot_index(std::size_t i, bool velocity) const;
  // The configuration with the last measured positions applied (state_mutex_ held).
  const ik::Configuration& up_to_date() const;
  // The current model vector without updating the kinematics (state_mutex_ held).
  const Eigen::VectorXd& latest_q() const;

  RobotConfig config_;
  std::vector<JointSlot> slots_;
  std::unique_ptr<velmora_robot_descriptions::loaders::LoadedRobot> robot_;
  std::unique_ptr<ik::Configuration> configuration_;
  // Positions set by set_measured_positions and not yet applied to configuration_ (a model
  // vector, sized once); `measured_pending_` says whether there are any.
  Eigen::VectorXd measured_q_;
  mutable bool measured_pending_ = false;
  // The model velocity state read by get_v_from_name and dq_real2pin: zeros until
  // set_joint_velocities feeds the measured velocities.
  Eigen::VectorXd velocity_state_;
  mutable std::mutex state_mutex_;  // configuration_, velocity_state_ and robot_->data
  // After robot_: the viewer draws robot_'s models and goes first.
  std::unique_ptr<std::mutex> viz_lock_;
  // Viewer guards waiting for viz_lock_. The viewer's thread lets them go first: it draws again
  // and again, any one of its drawings may be skipped, and a guard's user (a service) is waited
  // for by a client; taking the lock straight back after each drawing would starve them.
  mutable std::atomic<int> viz_waiting_{0};
  friend class VizGuard;
  std::unique_ptr<viewer::MeshcatVisualizer> viz_;
  // After viz_: it draws with viz_ and ends before it.
  std::unique_ptr<viewer::DisplayThread> display_thread_;
};

// Holds the kinematic model's viewer for as long as it lives: with a viewer, it takes
// viz_lock() (waiting for a drawing under way) and gives the viewer to itself alone; without
// one it takes no lock and gives nullptr. Not re-entrant: while holding one, take no other and
// do not draw the model (update_display).
class VizGuard {
 public:
  explicit VizGuard(const RobotWrapper& model);
  VizGuard(const VizGuard&) = delete;
  VizGuard& operator=(const VizGuard&) = delete;

  viewer::MeshcatVisualizer* get() const { return viz_; }
  viewer::MeshcatVisualizer* operator->() const { return viz_; }
  explicit operator bool() const { return viz_ != nullptr; }

 private:
  std::unique_lock<std::mutex> lock_;
  viewer::MeshcatVisualizer* viz_ = nullptr;
};

// Rotation of a quaternion given as x, y, z, w: other lengths are normalised, one without a
// direction (zero length, not finite) throws std::invalid_argument "Invalid <what>: ...".
Eigen::Matrix3d rotation_from_xyzw(double x, double y, double z, double w, const char* what);

}  // namespace velmora_qvx::sdk
