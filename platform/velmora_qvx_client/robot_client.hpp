// The client side of the robot server: its published states, its two streamed command keys and
// its queryables, under one namespace, over a zenoh session that only dials the server (client
// mode, scouting off, nothing listened on).
//
// Units follow the server's wire: joint commands and kinematics in radians, published joint
// positions and velocities in degrees (kept so in `states()`; `joint_positions()` and
// `joint_velocity()` give radians).
//
// Errors: a server error reply throws ServiceError with the server's text; no reply within the
// time-out throws VelmoraTimeoutError; a session that cannot reach the server at construction
// throws VelmoraConnectionError. Commands are checked before they leave (lengths, finite
// values), so the server never sees a malformed request from this client.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "velmora_qvx/sdk/core/messages.hpp"
#include "velmora_qvx/sdk/core/utils.hpp"
#include "velmora_qvx/sdk/core/value.hpp"

namespace velmora_qvx_client {

using velmora_qvx::sdk::ControlGroup;
using velmora_qvx::sdk::ControlMode;
using velmora_qvx::sdk::Value;

// The server answered with an error reply; what() is its text, unchanged.
class ServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Where the server is and how long to wait for it.
struct RobotClientSettings {
  // Absent: RobotClient::_retrieve_namespace().
  std::optional<std::string> namespace_;
  // Host name or address of the server ("localhost", "127.0.0.1", "::1").
  std::string server_ip = "localhost";
  std::uint16_t port = 7447;
  // Replies of ordinary queries.
  std::chrono::milliseconds query_timeout{10000};
  // Replies that the server sends only after a wait or a motion (set home, reboot, an inverse
  // kinematics move).
  std::chrono::milliseconds long_query_timeout{120000};
};

// Unit of the angles handed to move_joints.
enum class AngleUnit { kRadians, kDegrees };

// The latest published readings, by sensor type ("joint", "imu", "base") and name ("position",
// "quat", ...), in the order each reading first arrived; values as published (joint positions
// in degrees, velocities in degrees per second).
class RobotStates {
 public:
  struct Entry {
    std::string type;
    std::string name;
    Eigen::VectorXd reading;
  };

  // None when that reading has not arrived.
  const Eigen::VectorXd* find(std::string_view type, std::string_view name) const;
  // Throws velmora_qvx::sdk::KeyError "'<type>/<name>'" when it has not arrived.
  const Eigen::VectorXd& at(std::string_view type, std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  void set(std::string_view type, std::string_view name, const Eigen::VectorXd& reading);

 private:
  std::vector<Entry> entries_;
};

// The five per-joint gain tables of "/control/gains"; an absent entry is left out of the
// request and keeps the server's value. A vector goes as a numeric array, a Value::Array as a
// plain list, as the caller chose.
struct Gains {
  std::optional<Value> position_control_kp{};
  std::optional<Value> velocity_control_kp{};
  std::optional<Value> velocity_control_ki{};
  std::optional<Value> pd_control_kp{};
  std::optional<Value> pd_control_kd{};
};

// A request of "/inverse_kinematics". Targets are per chain: a 7-value pose [x, y, z, qx, qy,
// qz, qw] or a 4x4 pose of the chain's frame in "base_link", or none to keep the chain's last
// target.
struct InverseKinematicsRequest {
  std::vector<std::string> chain_names{};
  std::vector<std::optional<Eigen::MatrixXd>> targets{};
  double convergence_threshold = 1e-8;
  std::optional<double> dt{};
  bool move = false;
  std::optional<double> velocity_scaling_factor{};
};

// One sample of a planned joint move: arm positions (rad) and velocities (rad/s).
using TrajectorySample = std::pair<Eigen::VectorXd, Eigen::VectorXd>;

class RobotClient {
 public:
  // A client of the server at the default namespace and "localhost".
  RobotClient();
  explicit RobotClient(std::optional<std::string> namespace_, std::string server_ip = "localhost");
  explicit RobotClient(RobotClientSettings settings);
  ~RobotClient();

  RobotClient(const RobotClient&) = delete;
  RobotClient& operator=(const RobotClient&) = delete;

  // The namespace a server takes when none is configured: the environment's
  // VELMORA_QVX_NAMESPACE when set to a valid key segment, else "qv".
  static std::string _retrieve_namespace();

  // The namespace in front of every key.
  const std::string& prefix() const;

  //---- published state --------------------------------------------------------------------
  // A consistent copy of the latest readings.
  RobotStates states() const;
  RobotStates _states() const { return states(); }
  // Latest joint positions (rad) and velocities (rad/s), the URDF model's sign convention, and
  // currents (A), the robot's own; each throws KeyError until the server has published it.
  Eigen::VectorXd joint_positions() const;
  Eigen::VectorXd joint_velocity() const;
  Eigen::VectorXd joint_current() const;
  // Waits until the joint positions have been received at least once; false on time-out.
  bool wait_for_states(std::chrono::milliseconds timeout) const;

  //---- streamed commands (no reply) -------------------------------------------------------
  // Publishes `commands` on "/control/joints/<control_type>": "position" (rad), "velocity"
  // (rad/s), "effort" (N·m) or "current" (A), one value per joint. Throws
  // std::invalid_argument for another type or a value that is not finite.
  void control_joints(std::string_view control_type, const Value& commands);
  // Moves the joints of `group` (or the listed joint indices) to `positions`. The other joints
  // keep the position this client last commanded, or their measured position before its first
  // command. With `duration` 0 the target is sent at once; otherwise the move is interpolated
  // linearly every 5 ms over `duration` seconds, in the calling thread when `blocking`, else in
  // the background (a later move or close() ends a background move where it is).
  void move_joints(const ControlGroup& group, const Eigen::VectorXd& positions,
                   double duration = 0.0, bool blocking = false,
                   AngleUnit unit = AngleUnit::kRadians);
  void move_joints(std::span<const int> joints, const Eigen::VectorXd& positions,
                   double duration = 0.0, bool blocking = false,
                   AngleUnit unit = AngleUnit::kRadians);
  // One step of the server's upper-body impedance mode ("/control/impedance").
  void control_impedance(const velmora_qvx::sdk::GravityCompensationMsg& message);

  //---- services ---------------------------------------------------------------------------
  // The control system's information map ("/robot/info").
  Value robot_info();
  // Servo on ("ON") or off ("OFF").
  void set_enable(bool enable);
  // Calibrates the joint sensors: the server's set-home task, which stores the encoder
  // offsets. Returns after the server's wait (about 10 s).
  void calibrate_sensors();
  // Restarts every actuator; returns after the server's wait (about 10 s).
  void reboot();
  // The five gain tables, in the server's order; set_gains sends only the given ones and
  // returns the tables in force afterwards.
  Value gains();
  Value set_gains(const Gains& gains);
  // The per-joint control modes; set_control_modes returns the modes in force afterwards.
  Value control_modes();
  Value set_control_modes(std::span<const ControlMode> control_mode);

  // Kinematics on the server's model, at its current configuration unless `q` (rad, the
  // configured joint order) is given.
  std::vector<std::string> tf_list();
  Eigen::Matrix4d tf(std::string_view frame, const std::optional<Eigen::VectorXd>& q = {});
  Eigen::Matrix4d tf(std::string_view from_frame, std::string_view to_frame,
                     const std::optional<Eigen::VectorXd>& q = {});
  std::vector<Eigen::Matrix4d> forward_kinematics(const std::vector<std::string>& chain_names,
                                                  const std::optional<Eigen::VectorXd>& q = {});
  // The solution (rad, configured joint order). With `move` the server drives the robot along
  // the solver's path and this returns after the motion; a motion that failed throws
  // ServiceError after the solution was received.
  Eigen::VectorXd inverse_kinematics(const InverseKinematicsRequest& request);
  // Planned arm motions; nothing moves. movej: one trajectory per side, samples 5 ms apart.
  // movel: the joint path, one full joint vector per step.
  std::vector<std::vector<TrajectorySample>> movej(const velmora_qvx::sdk::MovejMsg& request);
  std::vector<Eigen::VectorXd> movel(const velmora_qvx::sdk::MovelMsg& request);

  // One query on "<namespace><suffix>", with a Serde payload when given; the decoded reply.
  // Exactly one sample is expected; an error reply throws ServiceError (also after a sample).
  Value query(std::string_view suffix, const std::optional<Value>& payload = std::nullopt,
              std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // Ends a background move, undeclares everything and closes the session. Idempotent.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmora_qvx_client
