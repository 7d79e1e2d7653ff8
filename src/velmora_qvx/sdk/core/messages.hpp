#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_qvx/sdk/core/ndarray.hpp"
#include "velmora_qvx/sdk/core/value.hpp"

// Request records of the robot server's motion services. A request travels as one map whose
// keys are the field names; an optional field is either nil or left out.
//
// Building a record from a decoded map checks what a record's construction by name checks
// (every required field present, no key that is not a field) and, beyond that, the forms the
// server reads: numeric arrays (a msgpack-numpy array or a list of numbers) and texts for the
// sides. Side texts other than "left" and "right" are kept, and a side that is not a text is
// kept as its Python text form (1 as "1"): the server answers them itself.
// Per-side lists may be longer than `sides` but not shorter, so reading entry i of every list
// for side i is always in range.
namespace velmora_qvx::sdk {

// An arm side; it travels as its text.
enum class Sides { LEFT, RIGHT };

std::string_view value(Sides s);      // "left", "right"
std::string_view to_string(Sides s);  // "LEFT", "RIGHT"
// Lookup by value ("left") and by name ("LEFT"); std::invalid_argument otherwise, e.g.
// "'Left' is not a valid Sides".
Sides sides_from_value(std::string_view text);
Sides sides_from_name(std::string_view name);
inline std::string_view to_value(Sides s) { return value(s); }
// A side text compares equal to its member.
inline bool operator==(std::string_view text, Sides s) { return text == value(s); }

// A numeric array field: what was sent, as an array (a list of numbers becomes a 1-D "<f8"
// array, a list of equally long lists a 2-D one).
using ArrayField = NdArray;
// `v` as an array field; std::invalid_argument (ValueTypeError) for anything else.
ArrayField array_field(const Value& v);

// Command of the upper-body impedance mode ("/control/impedance").
struct GravityCompensationMsg {
  ArrayField position;
  std::optional<ArrayField> velocity;
  std::optional<ArrayField> acceleration;

  // Throws std::invalid_argument: "GravityCompensationMsg got an unexpected field 'x'",
  // "GravityCompensationMsg missing required field 'position'", or a text naming a field of
  // the wrong form.
  static GravityCompensationMsg from_value(const Value& map);
  Value to_value() const;
};

// Planned joint-space move of one or both arms ("/control/movej"); list entry i belongs to
// side i.
struct MovejMsg {
  std::vector<std::string> sides;
  std::vector<ArrayField> positions;
  std::optional<std::vector<ArrayField>> velocity;
  std::optional<std::vector<ArrayField>> acceleration;
  std::optional<std::vector<ArrayField>> max_velocity;
  std::optional<std::vector<ArrayField>> max_acceleration;
  std::optional<std::vector<ArrayField>> max_jerk;

  static MovejMsg from_value(const Value& map);
  Value to_value() const;
};

// Planned straight-line Cartesian move of one or both hands ("/control/movel"); the limits
// and the sample period are shared by all sides, nil leaves them to the server.
struct MovelMsg {
  std::vector<std::string> sides;
  std::vector<ArrayField> start_poses;
  std::vector<ArrayField> end_poses;
  std::optional<double> max_velocity;
  std::optional<double> max_acceleration;
  std::optional<double> max_jerk;
  std::optional<double> dt;

  static MovelMsg from_value(const Value& map);
  Value to_value() const;
};

}  // namespace velmora_qvx::sdk
