/*
 * Builds neutral command records and validates filled ones before their entries become joint
 * targets. The check stops at the first fault and tests a list's length before reading its
 * entries, so a short list is reported instead of being read past its end. Entries beyond the
 * first n are not looked at.
 */
#include "velmora_core/control_record.hpp"

#include <cmath>

#include <fmt/format.h>

namespace velmora_core {

ControlRecord ControlRecord::zeros(std::size_t n) {
  ControlRecord r;
  r.control_mode.assign(n, value_of(JointControlMode::NONE));
  for (auto* v :
       {&r.position, &r.velocity, &r.effort, &r.current, &r.position_control_kp,
        &r.velocity_control_kp, &r.velocity_control_ki, &r.pd_control_kp, &r.pd_control_kd}) {
    v->assign(n, 0.0);
  }
  return r;
}

// Any number without a case falls through to false. A new mode has to be listed here too, or check
// refuses the records that use it.
bool is_joint_control_mode(int mode) {
  switch (static_cast<JointControlMode>(mode)) {
    case JointControlMode::NONE:
    case JointControlMode::CURRENT:
    case JointControlMode::KINETIC:
    case JointControlMode::VELOCITY:
    case JointControlMode::POSITION:
    case JointControlMode::PD:
    case JointControlMode::OTHER:
    case JointControlMode::POSITION_PSEUDO_PD:
      return true;
  }
  return false;
}

std::string ControlRecord::check(std::size_t n) const {
  if (control_mode.size() < n) {
    return fmt::format("\"control_mode\" has {} entries, {} needed", control_mode.size(), n);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!is_joint_control_mode(control_mode[i])) {
      return fmt::format("\"control_mode\"[{}] = {} is no control mode", i, control_mode[i]);
    }
  }
  // Each name here is the key the message quotes. For n = 2, a position list of {0, NaN} yields
  // "position"[1] is not a finite number.
  const std::pair<const char*, const std::vector<double>*> lists[] = {
      {"position", &position},
      {"velocity", &velocity},
      {"effort", &effort},
      {"current", &current},
      {"position_control_kp", &position_control_kp},
      {"velocity_control_kp", &velocity_control_kp},
      {"velocity_control_ki", &velocity_control_ki},
      {"pd_control_kp", &pd_control_kp},
      {"pd_control_kd", &pd_control_kd},
  };
  for (const auto& [key, values] : lists) {
    if (values->size() < n) {
      return fmt::format("\"{}\" has {} entries, {} needed", key, values->size(), n);
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite((*values)[i])) {
        return fmt::format("\"{}\"[{}] is not a finite number", key, i);
      }
    }
  }
  return {};
}

}  // namespace velmora_core
