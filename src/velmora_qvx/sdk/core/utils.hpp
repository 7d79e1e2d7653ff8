#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "velmora_core/predefine.hpp"
#include "velmora_qvx/sdk/core/joint_layout.hpp"
#include "velmora_qvx/sdk/core/msgpack_numpy.hpp"
#include "velmora_qvx/sdk/core/value.hpp"

// Small shared types through which the SDK layers and their clients talk.
namespace velmora_qvx::sdk {

// Reading an attribute that was never assigned.
class AttributeError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// Result code of an SDK operation. It is the framework's enumeration itself: the two would
// carry the same members and values, compare equal member for member and encode alike, so a
// second type would only force conversions between layers. Its name text comes from the
// framework's `to_string`.
using velmora_core::FunctionResult;

// Per-joint control mode. Values 5 to 8 are unused.
enum class ControlMode : int {
  NONE = 0,
  CURRENT = 1,
  EFFORT = 2,
  VELOCITY = 3,
  POSITION = 4,
  PD = 9,
  OTHER = 10,
};

// Status of a service reply.
enum class ServiceStatus { OK, ERROR };

std::string_view to_string(ControlMode m);
std::string_view to_string(ServiceStatus s);
// Lookup by value; an unknown value throws std::invalid_argument "<value> is not a valid
// <Type>" (text values quoted).
FunctionResult function_result_from_value(int value);
ControlMode control_mode_from_value(int value);
// Whether `value` is the number of a ControlMode member.
bool is_control_mode(int value);
ServiceStatus service_status_from_value(std::string_view value);
// The plain text of a status ("OK", "ERROR").
std::string_view value(ServiceStatus s);

// In payloads the enumerations are their plain values.
inline int to_value(ControlMode m) { return static_cast<int>(m); }
inline std::string_view to_value(ServiceStatus s) { return value(s); }

// Control configuration of a joint set: the mode and the five gains, stored as given.
struct ControlConfig {
  std::optional<ControlMode> control_mode;  // must be assigned before to_dict()
  Value position_control_kp;
  Value velocity_control_kp;
  Value velocity_control_ki;
  Value pd_control_kp;
  Value pd_control_kd;

  // A map with the keys "control_mode", "position_control_kp", "velocity_control_kp",
  // "velocity_control_ki", "pd_control_kp", "pd_control_kd", in this order; unassigned
  // gains are nil. Throws AttributeError while control_mode is unassigned.
  Value to_dict() const;
};

// Half-open index range [start, stop) of a joint vector.
struct IndexRange {
  std::size_t start;
  std::size_t stop;
  constexpr std::size_t size() const { return stop - start; }
  friend constexpr bool operator==(const IndexRange&, const IndexRange&) = default;
};

// A named group of the 32-joint vector: (start, count). The groups overlap.
struct ControlGroup {
  std::string_view name;
  int start;
  int count;

  static const ControlGroup ALL;
  static const ControlGroup LEFT_LEG;
  static const ControlGroup RIGHT_LEG;
  static const ControlGroup WAIST;
  static const ControlGroup HEAD;
  static const ControlGroup LEFT_ARM;
  static const ControlGroup RIGHT_ARM;
  static const ControlGroup LOWER;           // legs, waist and head: joints 0 to 17
  static const ControlGroup UPPER;           // both arms only: joints 18 to 31
  static const ControlGroup UPPER_EXTENDED;  // waist, head and arms: joints 12 to 31

  // All members in their order.
  static std::span<const ControlGroup> members();
  // The member of exactly this (case-sensitive) name; otherwise std::invalid_argument
  // "Unknown control group: <name>".
  static ControlGroup from_name(std::string_view name);

  constexpr IndexRange slice() const {
    return {static_cast<std::size_t>(start), static_cast<std::size_t>(start + count)};
  }
  constexpr int num_joints() const { return count; }

  friend constexpr bool operator==(const ControlGroup& a, const ControlGroup& b) {
    return a.start == b.start && a.count == b.count;
  }
  friend constexpr bool operator==(const ControlGroup& g, std::pair<int, int> p) {
    return g.start == p.first && g.count == p.second;
  }
};

inline constexpr ControlGroup ControlGroup::ALL{"ALL", 0, static_cast<int>(joint_layout::kJoints)};
inline constexpr ControlGroup ControlGroup::LEFT_LEG{"LEFT_LEG", 0, 6};
inline constexpr ControlGroup ControlGroup::RIGHT_LEG{"RIGHT_LEG", 6, 6};
inline constexpr ControlGroup ControlGroup::WAIST{"WAIST", 12, 3};
inline constexpr ControlGroup ControlGroup::HEAD{"HEAD", 15, 3};
inline constexpr ControlGroup ControlGroup::LEFT_ARM{"LEFT_ARM", 18, 7};
inline constexpr ControlGroup ControlGroup::RIGHT_ARM{"RIGHT_ARM", 25, 7};
inline constexpr ControlGroup ControlGroup::LOWER{"LOWER", 0, 18};
inline constexpr ControlGroup ControlGroup::UPPER{"UPPER", 18, 14};
inline constexpr ControlGroup ControlGroup::UPPER_EXTENDED{"UPPER_EXTENDED", 12, 20};

// In payloads a group is the two-element list [start, count].
Value to_value(const ControlGroup& g);

// A straight-line motion from `start` (time 0) to `end` (time `duration`).
struct Trajectory {
  Eigen::VectorXd start;
  Eigen::VectorXd end;
  double duration;

  // start + ((end - start) * t) / duration, in this order of operations; not clamped, so
  // times outside [0, duration] extrapolate. A zero-duration motion is already at its end:
  // `end` for t >= 0 and `start` before. Throws std::invalid_argument when start and end
  // differ in size.
  Eigen::VectorXd at(double t) const;
  bool finished(double t) const { return t >= duration; }
};

// The payload codec of every publish/subscribe message (MessagePack with numpy arrays in
// msgpack-numpy's form).
struct Serde {
  static std::vector<std::uint8_t> pack(const Value& data) { return msgpack_numpy::pack(data); }
  static Value unpack(std::span<const std::uint8_t> data) { return msgpack_numpy::unpack(data); }
  static Value unpack(std::string_view data) { return msgpack_numpy::unpack(data); }
};

}  // namespace velmora_qvx::sdk
