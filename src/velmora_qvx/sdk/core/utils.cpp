/*
 * Converts the SDK's small shared types to and from their payload and text forms, and evaluates
 * straight-line trajectories. Numbers and texts coming in are checked against the known members
 * before they become an enumeration, and the failures share one message through not_valid(). Going
 * out, a control configuration becomes an ordered map and a joint group a two-element list.
 */
#include "velmora_qvx/sdk/core/utils.hpp"

#include <fmt/format.h>

namespace velmora_qvx::sdk {
namespace {

// members() exposes this table and from_name() searches it, so a group missing here cannot be
// found by name, even if it is declared in the struct.
constexpr std::array<ControlGroup, 10> kGroups{
    ControlGroup::ALL,   ControlGroup::LEFT_LEG,       ControlGroup::RIGHT_LEG, ControlGroup::WAIST,
    ControlGroup::HEAD,  ControlGroup::LEFT_ARM,       ControlGroup::RIGHT_ARM, ControlGroup::LOWER,
    ControlGroup::UPPER, ControlGroup::UPPER_EXTENDED,
};

// Marked noreturn so that the lookups below can end with this call and need no return value after
// it.
[[noreturn]] void not_valid(std::string_view value, std::string_view type) {
  throw std::invalid_argument(fmt::format("{} is not a valid {}", value, type));
}

}  // namespace

std::string_view to_string(ControlMode m) {
  switch (m) {
    case ControlMode::NONE:
      return "NONE";
    case ControlMode::CURRENT:
      return "CURRENT";
    case ControlMode::EFFORT:
      return "EFFORT";
    case ControlMode::VELOCITY:
      return "VELOCITY";
    case ControlMode::POSITION:
      return "POSITION";
    case ControlMode::PD:
      return "PD";
    case ControlMode::OTHER:
      return "OTHER";
  }
  return "?";
}

std::string_view to_string(ServiceStatus s) { return value(s); }

std::string_view value(ServiceStatus s) { return s == ServiceStatus::OK ? "OK" : "ERROR"; }

FunctionResult function_result_from_value(int v) {
  // Checked before the cast, because a static_cast would let a number without a member through
  // unnoticed.
  if (v == 0 || v == -1) return static_cast<FunctionResult>(v);
  not_valid(std::to_string(v), "FunctionResult");
}

// Covers 0 to 4, 9 and 10; 5 to 8 are refused. control_mode_from_value() casts whatever passes
// here, so this test has to change together with the enumeration.
bool is_control_mode(int v) { return (v >= 0 && v <= 4) || v == 9 || v == 10; }

ControlMode control_mode_from_value(int v) {
  if (is_control_mode(v)) return static_cast<ControlMode>(v);
  not_valid(std::to_string(v), "ControlMode");
}

ServiceStatus service_status_from_value(std::string_view v) {
  if (v == "OK") return ServiceStatus::OK;
  if (v == "ERROR") return ServiceStatus::ERROR;
  // The match is case-sensitive: ok gives "'ok' is not a valid ServiceStatus".
  not_valid(fmt::format("'{}'", v), "ServiceStatus");
}

Value ControlConfig::to_dict() const {
  if (!control_mode) {
    throw AttributeError("'ControlConfig' object has no attribute 'control_mode'");
  }
  // The mode is stored as its plain number, so PD becomes 9. Value::Map is a vector of pairs,
  // which keeps the entries in the order written here.
  return Value::Map{
      {"control_mode", *control_mode},
      {"position_control_kp", position_control_kp},
      {"velocity_control_kp", velocity_control_kp},
      {"velocity_control_ki", velocity_control_ki},
      {"pd_control_kp", pd_control_kp},
      {"pd_control_kd", pd_control_kd},
  };
}

std::span<const ControlGroup> ControlGroup::members() { return kGroups; }

ControlGroup ControlGroup::from_name(std::string_view name) {
  for (const ControlGroup& g : kGroups) {
    if (g.name == name) return g;
  }
  throw std::invalid_argument(fmt::format("Unknown control group: {}", name));
}

// The second element is the count, not the end index: LEFT_ARM gives [18, 7], covering joints 18
// to 24.
Value to_value(const ControlGroup& g) { return Value::Array{g.start, g.count}; }

Eigen::VectorXd Trajectory::at(double t) const {
  // The loop below indexes end by the size of start, so the sizes must agree before anything is
  // read.
  if (start.size() != end.size()) {
    throw std::invalid_argument(fmt::format("trajectory start and end differ in size: {} and {}",
                                            start.size(), end.size()));
  }
  // A zero duration would give 0/0 at t = 0 and infinities elsewhere; a motion that takes
  // no time is already at its end.
  if (duration == 0.0) return t >= 0.0 ? end : start;
  Eigen::VectorXd out(start.size());
  for (Eigen::Index i = 0; i < start.size(); ++i) {
    // From 2 to 6 over a duration of 4, t = 1 gives 2 + (4 * 1) / 4 = 3, and t = 5 runs past the
    // end to 7.
    out[i] = start[i] + ((end[i] - start[i]) * t) / duration;
  }
  return out;
}

}  // namespace velmora_qvx::sdk
