// A world without physics, for tests of the frame's mechanics: deterministic and fast.
//
// A motor in position mode is at its target after the next step; in torque mode its joint
// integrates the torque on a unit inertia (1 kg·m²). The base stays where the test puts it: its
// orientation, rates, position and velocity are whatever was last set, and the sensors report them.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "velmora_core/webots/sim_backend.hpp"

namespace velmora_core::webots {

struct KinematicBody {
  std::string robot_name = "kinematic";
  std::vector<std::string> motors;  // sensors are these names and "_sensor"
  std::vector<std::string> links;
  int physics_step_ms = 1;
};

class KinematicBackend : public SimBackend {
 public:
  explicit KinematicBackend(KinematicBody body);

  // ---- scripted state (tests) ----
  void set_base_orientation(const std::array<double, 4>& xyzw) { quaternion_ = xyzw; }
  void set_base_angular_velocity(const std::array<double, 3>& rates) { gyro_ = rates; }
  void set_base_position(const std::array<double, 3>& p) { position_ = p; }
  void set_base_linear_velocity(const std::array<double, 3>& v) { velocity_ = v; }
  void set_joint_position(int motor, double q) { q_.at(static_cast<std::size_t>(motor)) = q; }
  double joint_position(int motor) const { return q_.at(static_cast<std::size_t>(motor)); }
  // Every motor command in call order: (motor, mode, value).
  struct Command {
    int motor;
    MotorMode mode;
    double value;
  };
  const std::vector<Command>& commands() const { return commands_; }
  void clear_commands() { commands_.clear(); }

  // ---- SimBackend ----
  std::string robot_name() const override { return body_.robot_name; }
  int physics_step_ms() const override { return body_.physics_step_ms; }
  std::optional<int> find_motor(const std::string& name) const override;
  std::optional<int> find_position_sensor(const std::string& name) const override;
  std::optional<int> find_link(const std::string& name) const override;
  bool has_inertial_unit(const std::string& name) const override { return name == "inertial unit"; }
  bool has_gyro(const std::string& name) const override { return name == "gyro"; }
  bool has_accelerometer(const std::string& name) const override { return name == "accelerometer"; }
  std::vector<std::string> motor_names() const override { return body_.motors; }
  void set_position(int motor, double position_rad) override;
  void set_torque(int motor, double torque_nm) override;
  // Kept for the controller to read back: the kinematic world applies no torque limit.
  void set_available_torque(int motor, double torque_nm) override;
  double available_torque(int motor) const override;
  MotorMode motor_mode(int motor) const override;
  MotorLimits motor_limits(int) const override;
  double torque_feedback(int motor) const override;
  double position_sensor_value(int sensor) const override;
  std::array<double, 4> inertial_unit_quaternion() const override { return quaternion_; }
  std::array<double, 3> gyro_values() const override { return gyro_; }
  std::array<double, 3> accelerometer_values() const override { return {0.0, 0.0, 9.81}; }
  std::array<double, 3> base_position_world() const override { return position_; }
  std::array<double, 3> base_linear_velocity_world() const override { return velocity_; }
  void step(int ms) override;
  double time_s() const override { return time_s_; }

 private:
  KinematicBody body_;
  std::vector<double> q_, qd_, target_, torque_, applied_, available_;
  std::vector<MotorMode> mode_;
  std::vector<Command> commands_;
  std::array<double, 4> quaternion_{0, 0, 0, 1};
  std::array<double, 3> gyro_{};
  std::array<double, 3> position_{};
  std::array<double, 3> velocity_{};
  double time_s_ = 0.0;
};

}  // namespace velmora_core::webots
