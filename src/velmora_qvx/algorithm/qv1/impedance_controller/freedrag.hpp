#pragma once

// Free drag of the QV1 upper body from a client process: the waist and the first five joints of
// each arm are driven by the current that holds them against gravity (optionally plus an
// impedance pull towards streamed targets), the legs, head and last two arm joints stay under
// PD control, so a person can move the upper body by hand.
//
// FreeDrag computes dynamics on its own kinematic model (it is one) and drives a running robot
// server through a FreeDragClient (the robot client in the program, a fake in tests).
//
// Conventions: joint values come in two sign conventions, "urdf" (the model's, in which the
// dynamics work, and in which the server publishes positions and velocities) and "real" (the
// robot's joints, in which the server publishes currents); they differ on robot joints 13, 15,
// 16, 17, 19, 20, 22 and 27. Positions in "rad" or "deg" (upper body only; legs as delivered).
//
// Leaving: release() puts the robot back as it was before the tool switched it (position hold at
// the measured posture, then the saved gains, then the saved modes). The destructor releases too,
// so no path out of a program that owns a FreeDrag leaves the arms in current mode.

#include <Eigen/Core>
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velmora_qvx/algorithm/qv1/impedance_controller/motion_controller.hpp"
#include "velmora_qvx/sdk/core/utils.hpp"
#include "velmora_qvx/sdk/kinematics/robot_wrapper.hpp"

namespace velmora_qvx::algorithm::qv1 {

// A joint group or a list of robot joint indices.
using JointSelection = std::variant<sdk::ControlGroup, std::vector<int>>;

// What free drag needs of the robot client. Errors of the client pass through free drag.
class FreeDragClient {
 public:
  virtual ~FreeDragClient() = default;
  virtual void set_enable(bool enable) = 0;
  virtual void set_control_modes(const std::vector<sdk::ControlMode>& modes) = 0;
  // The five gains by name (kGainNames), 32 values each.
  virtual void set_gains(const GainMap& gains) = 0;
  // "current" (A) or "position" (rad), 32 values.
  virtual void control_joints(const std::string& control_type, const Eigen::VectorXd& commands) = 0;
  virtual void move_joints(const JointSelection& group, const Eigen::VectorXd& position,
                           double duration, bool blocking) = 0;
  // Latest readings: positions (rad) and velocities (rad/s) "urdf", currents (A) "real".
  virtual Eigen::VectorXd joint_positions() = 0;
  virtual Eigen::VectorXd joint_velocity() = 0;
  virtual Eigen::VectorXd joint_current() = 0;
  // The server's modes and gains in force, kept for release().
  virtual ControlSettings control_settings() = 0;
};

class FreeDrag : public sdk::RobotWrapper {
 public:
  // Positions in the upper-body vector whose sign differs between "urdf" and "real".
  static constexpr std::array<int, 8> negate_index = {1, 3, 4, 5, 7, 8, 10, 15};
  static constexpr int upbody_joint_num = kUpbodyJointNum;

  // `config`: the robot_config section (tree or YAML path), as RobotWrapper takes it. Then:
  // saves the server's modes and gains, pauses 0.5 s, enables the robot and sets the mixed mode
  // (enable, 0.1 s, modes, 0.1 s, gains). A failure after the switch began puts the robot back
  // before the error leaves.
  FreeDrag(const std::string& config_path, std::unique_ptr<FreeDragClient> client,
           std::shared_ptr<sdk::SteadyClock> clock = nullptr);
  FreeDrag(const YAML::Node& config, std::unique_ptr<FreeDragClient> client,
           std::shared_ptr<sdk::SteadyClock> clock = nullptr);
  // release(), errors logged.
  ~FreeDrag() override;

  //---- set-up and client commands -----------------------------------------------------------
  void enable_mixed_control();
  void set_mixed_mode_gains();
  // The PD stiffness and damping the mixed mode gives the 32 joints (robot order; the
  // current-driven joints keep theirs for when they are switched back).
  static const std::pair<std::vector<double>, std::vector<double>>& mixed_mode_pd_gains();
  // 12 zeros then the 20 given currents (A, no conversion) as one current command. Returns 0.
  int set_current(const Eigen::VectorXd& upbody_current_cmd);
  // The 20 measured upper-body currents in `direction` ("urdf" or "real").
  Eigen::VectorXd get_current(const std::string& direction = "urdf");
  // Hands its arguments to the client's move_joints. Returns 0.
  int set_position(const JointSelection& group, const Eigen::VectorXd& position,
                   double duration = 0.0, bool blocking = false);
  // All 32 measured positions / velocities, the upper body in `direction` and `unit` ("rad" or
  // "deg"); std::invalid_argument for another text (direction tested first).
  Eigen::VectorXd get_position(const std::string& direction = "urdf",
                               const std::string& unit = "rad");
  Eigen::VectorXd get_velocity(const std::string& direction = "urdf",
                               const std::string& unit = "rad");
  // One velocity per configured joint from the model's velocity state (0.0 for a locked joint);
  // every step feeds the measured velocities into it.
  Eigen::VectorXd v_real() const;

  //---- step and dynamics ----------------------------------------------------------------------
  // One step of at least 5 ms: gravity currents for the upper body, or with `enable_track` the
  // impedance law towards the desired upper-body motion (20 values each) plus a position hold of
  // the head and the last two joints of each arm. Throws std::invalid_argument "desired_position
  // is required when enable_track is True" (nothing sent) when tracking without a position.
  void run(const std::optional<Eigen::VectorXd>& desired_position = std::nullopt,
           const std::optional<Eigen::VectorXd>& desired_velocity = std::nullopt,
           const std::optional<Eigen::VectorXd>& desired_acceleration = std::nullopt,
           double desired_dt = 0.005, bool enable_track = false);
  // Generalized gravity at q (model configuration; v and a take no part), length nv.
  Eigen::VectorXd get_joint_torque(const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                                   const Eigen::VectorXd& a);
  // The joint-torque regressor at (q, v, a): nv rows, 10 (njoints - 1) columns.
  Eigen::MatrixXd get_joint_torque_regressor(const Eigen::VectorXd& q, const Eigen::VectorXd& v,
                                             const Eigen::VectorXd& a);
  // The bodies' dynamic parameters (m, m c, inertia about the joint origin), 10 per joint after
  // the universe; with an index, that model joint's 10.
  Eigen::VectorXd get_inertia_params(std::optional<int> index = std::nullopt) const;

  //---- leaving --------------------------------------------------------------------------------
  // Holds the measured posture by position, then restores the gains and the modes saved at
  // construction. Idempotent; throws what the client throws (the next call tries again).
  void release();
  bool released() const { return released_; }

  UpbodyImpedanceController1& motion_controller() { return motion_controller_; }
  const std::array<double, kUpbodyJointNum>& current_to_torque() const {
    return current_to_torque_;
  }
  const std::optional<Eigen::VectorXd>& last_record_desired_position() const {
    return last_record_desired_position_;
  }
  FreeDragClient& client() { return *client_; }

 private:
  void start();
  Eigen::VectorXd read_joints(Eigen::VectorXd values, const std::string& direction,
                              const std::string& unit, const char* what);
  void pause(double seconds);

  UpbodyImpedanceController1 motion_controller_;
  std::array<double, kUpbodyJointNum> current_to_torque_;
  std::unique_ptr<FreeDragClient> client_;
  std::shared_ptr<sdk::SteadyClock> clock_;
  std::optional<Eigen::VectorXd> last_record_desired_position_;
  std::optional<ControlSettings> saved_;
  bool released_ = true;  // nothing to put back until the switch begins
};

}  // namespace velmora_qvx::algorithm::qv1
