/*
 * Ties the names used in messages to control modes and to the vectors of a control record, and
 * checks incoming numbers before use. Unknown names give an empty result, while values that are
 * not finite throw.
 */
#include "velmora_qvx/sdk/core/protocol.hpp"

#include <fmt/format.h>

#include <cmath>
#include <stdexcept>

namespace velmora_qvx::sdk {

std::string_view value(ControlInterfaces c) {
  switch (c) {
    case ControlInterfaces::POSITION:
      return "position";
    case ControlInterfaces::VELOCITY:
      return "velocity";
    case ControlInterfaces::EFFORT:
      return "effort";
    case ControlInterfaces::CURRENT:
      break;
  }
  return "current";
}

std::optional<ControlInterfaces> control_interfaces_from_value(std::string_view text) {
  // Searches with value() itself, so each text is spelled in one place only.
  for (auto c : kControlInterfaces) {
    if (text == value(c)) return c;
  }
  return std::nullopt;
}

namespace protocol {

// The pointer refers into the record and is valid only as long as the record is.
std::vector<double>* gain_entry(velmora_core::ControlRecord& record, std::string_view name) {
  if (name == kGainNames[0]) return &record.position_control_kp;
  if (name == kGainNames[1]) return &record.velocity_control_kp;
  if (name == kGainNames[2]) return &record.velocity_control_ki;
  if (name == kGainNames[3]) return &record.pd_control_kp;
  if (name == kGainNames[4]) return &record.pd_control_kd;
  return nullptr;
}

const std::vector<double>* gain_entry(const velmora_core::ControlRecord& record,
                                      std::string_view name) {
  // The cast only shares the lookup: the other overload takes addresses and writes nothing, and
  // the result is const again.
  return gain_entry(const_cast<velmora_core::ControlRecord&>(record), name);
}

std::vector<double>& command_entry(velmora_core::ControlRecord& record, ControlInterfaces type) {
  switch (type) {
    case ControlInterfaces::POSITION:
      return record.position;
    case ControlInterfaces::VELOCITY:
      return record.velocity;
    case ControlInterfaces::EFFORT:
      return record.effort;
    case ControlInterfaces::CURRENT:
      break;
  }
  return record.current;
}

// Splits at the first underscore only: prefix "p" with "joint_pos_x" gives "p/joint/pos_x".
// Without an underscore the whole entry is followed by a slash, as in "p/joint/".
std::string state_key(std::string_view prefix, std::string_view entry) {
  const auto underscore = entry.find('_');
  std::string key;
  key.reserve(prefix.size() + entry.size() + 2);
  key.append(prefix).append("/").append(entry.substr(0, underscore)).append("/");
  if (underscore != std::string_view::npos) key.append(entry.substr(underscore + 1));
  return key;
}

Eigen::VectorXd finite_vector(const Value& v, std::string_view what) {
  Eigen::VectorXd out = v.to_vector();
  if (!out.allFinite()) {
    throw std::invalid_argument(fmt::format("{} holds a value that is not finite", what));
  }
  return out;
}

double finite_number(const Value& v, std::string_view what) {
  const double x = v.as_double();
  if (!std::isfinite(x)) throw std::invalid_argument(fmt::format("{} is not finite", what));
  return x;
}

bool usable_gains(const Eigen::VectorXd& gains, std::size_t joints) {
  // The sizes must match before the values count; no gains for zero joints are accepted.
  if (static_cast<std::size_t>(gains.size()) != joints) return false;
  for (Eigen::Index i = 0; i < gains.size(); ++i) {
    if (!(std::isfinite(gains[i]) && gains[i] >= 0.0)) return false;
  }
  return true;
}

}  // namespace protocol
}  // namespace velmora_qvx::sdk
