/*
 * Simulates motors as independent joints held in parallel vectors, one entry per motor. The
 * command setters store a mode and a value and log the command; step() turns these into position,
 * velocity and applied torque, which the readers then return. The base state is not touched by
 * step().
 */
#include "velmora_core/webots/kinematic_backend.hpp"

#include <algorithm>
#include <limits>

namespace velmora_core::webots {

namespace {

std::optional<int> index_of(const std::vector<std::string>& names, const std::string& name) {
  const auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) return std::nullopt;
  return static_cast<int>(it - names.begin());
}

}  // namespace

KinematicBackend::KinematicBackend(KinematicBody body) : body_(std::move(body)) {
  const std::size_t n = body_.motors.size();
  q_.assign(n, 0.0);
  qd_.assign(n, 0.0);
  target_.assign(n, 0.0);
  torque_.assign(n, 0.0);
  applied_.assign(n, 0.0);
  available_.assign(n, std::numeric_limits<double>::infinity());
  // Motors start in position mode with target 0, so a joint placed with set_joint_position()
  // returns to 0 at the next step unless it is commanded first.
  mode_.assign(n, MotorMode::POSITION);
}

std::optional<int> KinematicBackend::find_motor(const std::string& name) const {
  return index_of(body_.motors, name);
}

std::optional<int> KinematicBackend::find_position_sensor(const std::string& name) const {
  static const std::string suffix = "_sensor";
  // A bare "_sensor" is refused, as no motor name would be left. "hip_sensor" resolves to the
  // index of motor "hip", which is why position_sensor_value() can read the joint positions with
  // it.
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return std::nullopt;
  return find_motor(name.substr(0, name.size() - suffix.size()));
}

std::optional<int> KinematicBackend::find_link(const std::string& name) const {
  return index_of(body_.links, name);
}

void KinematicBackend::set_position(int motor, double position_rad) {
  const auto i = static_cast<std::size_t>(motor);
  // at() throws for an index out of range, negative ones included, before anything is stored or
  // logged; the unchecked access below relies on that.
  mode_.at(i) = MotorMode::POSITION;
  target_[i] = position_rad;
  commands_.push_back({motor, MotorMode::POSITION, position_rad});
}

void KinematicBackend::set_torque(int motor, double torque_nm) {
  const auto i = static_cast<std::size_t>(motor);
  mode_.at(i) = MotorMode::TORQUE;
  torque_[i] = torque_nm;
  commands_.push_back({motor, MotorMode::TORQUE, torque_nm});
}

void KinematicBackend::set_available_torque(int motor, double torque_nm) {
  available_.at(static_cast<std::size_t>(motor)) = torque_nm;
}

double KinematicBackend::available_torque(int motor) const {
  return available_.at(static_cast<std::size_t>(motor));
}

MotorMode KinematicBackend::motor_mode(int motor) const {
  return mode_.at(static_cast<std::size_t>(motor));
}

MotorLimits KinematicBackend::motor_limits(int) const {
  constexpr double inf = std::numeric_limits<double>::infinity();
  return {-inf, inf, inf};
}

double KinematicBackend::torque_feedback(int motor) const {
  return applied_.at(static_cast<std::size_t>(motor));
}

double KinematicBackend::position_sensor_value(int sensor) const {
  return q_.at(static_cast<std::size_t>(sensor));
}

void KinematicBackend::step(int ms) {
  const double dt = ms / 1000.0;
  for (std::size_t i = 0; i < q_.size(); ++i) {
    if (mode_[i] == MotorMode::POSITION) {
      // Must come before the position is overwritten. A jump of 0.1 rad in a 1 ms step reads as
      // 100 rad/s; ms must be above zero, as dt is the divisor.
      qd_[i] = (target_[i] - q_[i]) / dt;
      q_[i] = target_[i];
      applied_[i] = 0.0;
    } else {
      // Velocity is updated first and the new value moves the joint: 2 N·m for 10 ms from rest
      // gives 0.02 rad/s and 0.0002 rad. A motor just switched from position mode starts with the
      // speed of its last step there.
      qd_[i] += torque_[i] * dt;  // unit inertia
      q_[i] += qd_[i] * dt;
      applied_[i] = torque_[i];
    }
  }
  time_s_ += dt;
}

}  // namespace velmora_core::webots
