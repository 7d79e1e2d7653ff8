/*
 * Converts the motion requests between decoded maps and typed records. Each from_value first
 * builds a FieldReader, whose constructor checks the key set, then reads the fields through it,
 * and the two records with sides finally check that their per-side lists are long enough. The
 * later reads depend on that first check, because they dereference required fields without testing
 * them again. Each to_value goes the other way and leaves unset optional fields out of the map.
 * Refusals in from_value carry the record's name, and the field's name where one is at fault.
 */
#include "velmora_qvx/sdk/core/messages.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "velmora_qvx/base/python_text.hpp"

namespace velmora_qvx::sdk {

// An array is passed on as it is. For a list, the first entry alone picks the route: [[1, 2], [3,
// 4]] goes through the matrix conversion, [1, 2, 3] through the vector one. An empty list has no
// first entry to look at and takes the vector route.
ArrayField array_field(const Value& v) {
  if (v.is_ndarray()) return v.as_ndarray();
  if (v.is_array() && !v.as_array().empty() && v.as_array().front().is_array()) {
    return NdArray::from_matrix(v.to_matrix());
  }
  return NdArray::from_vector(v.to_vector());
}

namespace {

// Declared ahead because the two functions call each other: containers need the repr of their
// entries, and the repr of anything but a text is its str.
std::string python_repr(const Value& v);

// What Python's str() gives for a decoded value; containers show their entries' repr().
std::string python_str(const Value& v) {
  using Type = Value::Type;
  switch (v.type()) {
    case Type::kNil:
      return "None";
    case Type::kBool:
      return v.as_bool() ? "True" : "False";
    case Type::kInt:
      return std::to_string(v.as_int());
    case Type::kUint:
      return std::to_string(v.as_uint());
    case Type::kFloat:
      return base::float_repr(v.as_double());
    case Type::kStr:
      // A text at the top level stays bare; inside a list or map it goes through python_repr and
      // is quoted.
      return v.as_str();
    case Type::kBin:
      return base::bytes_repr(v.as_bytes());
    case Type::kArray: {
      std::string out = "[";
      // The opening bracket makes the length 1, so a longer string means an entry has already been
      // written and a separator is due. The map case uses the same test.
      for (const Value& x : v.as_array()) out += (out.size() > 1 ? ", " : "") + python_repr(x);
      return out + "]";
    }
    case Type::kMap: {
      std::string out = "{";
      for (const auto& [key, x] : v.as_map()) {
        out += (out.size() > 1 ? ", " : "") + python_repr(key) + ": " + python_repr(x);
      }
      return out + "}";
    }
    case Type::kNdArray: {
      // numpy's own layout of a one-dimensional array: entries separated by spaces.
      std::string out = "[";
      const Eigen::VectorXd e = v.to_vector();
      for (Eigen::Index i = 0; i < e.size(); ++i) {
        out += (i ? " " : "") + base::float_repr(e[i]);
      }
      return out + "]";
    }
  }
  return {};
}

std::string python_repr(const Value& v) {
  return v.is_str() ? base::str_repr(v.as_str()) : python_str(v);
}

// Reads the fields of one record from a request map, with the record's name in every error.
class FieldReader {
 public:
  // Checks run in a fixed order: the value is a map, it has no unknown key, and no required field
  // is missing. A map with both a misspelt and a missing field is therefore refused for the
  // misspelt one. The reader keeps a reference to the map and a view of the record name, so it
  // must not outlive either.
  FieldReader(std::string_view record, const Value& map, std::span<const std::string_view> fields,
              std::span<const std::string_view> required)
      : record_(record), map_(map) {
    if (!map.is_map()) {
      throw std::invalid_argument(
          fmt::format("{} must be built from a map, got {}", record, map.type_name()));
    }
    for (const auto& entry : map.as_map()) {
      // A key may arrive as raw bytes instead of text; its bytes are viewed as characters, without
      // a copy, so that both kinds are compared with the field names alike.
      const std::string_view key =
          entry.first.is_str()
              ? std::string_view(entry.first.as_str())
              : std::string_view(reinterpret_cast<const char*>(entry.first.as_bytes().data()),
                                 entry.first.as_bytes().size());
      if (std::find(fields.begin(), fields.end(), key) == fields.end()) {
        throw std::invalid_argument(fmt::format("{} got an unexpected field '{}'", record, key));
      }
    }
    for (std::string_view name : required) {
      const Value* v = map.find(name);
      // A required field sent as nil counts as missing, which matches get() returning null for it.
      if (v == nullptr || v->is_nil()) {
        throw std::invalid_argument(fmt::format("{} missing required field '{}'", record, name));
      }
    }
  }

  // The field, or none when it is absent or nil.
  const Value* get(std::string_view name) const {
    const Value* v = map_.find(name);
    return v == nullptr || v->is_nil() ? nullptr : v;
  }

  // Adds the record and field name to a conversion error, which by itself does not say which field
  // was at fault.
  ArrayField array(const Value& v, std::string_view name) const {
    try {
      return array_field(v);
    } catch (const std::invalid_argument& e) {
      throw wrong_form(name, e.what());
    }
  }

  std::vector<ArrayField> arrays(std::string_view name) const {
    // Dereferenced without a test: callers pass a required name, which the constructor has
    // checked, or come through optional_arrays, which tests first.
    const Value& v = *get(name);
    std::vector<ArrayField> out;
    // A single 2-D array is accepted in place of a list of arrays: a 2x7 array becomes two 1-D
    // arrays of 7 entries. The rows pass through a matrix of doubles, so they do not keep another
    // element type.
    if (v.is_ndarray() && v.as_ndarray().ndim() == 2) {
      // One row per side, as a Python server would index it.
      const Eigen::MatrixXd m = v.as_ndarray().to_matrix();
      for (Eigen::Index r = 0; r < m.rows(); ++r) {
        // A matrix row is a row vector; the transpose turns it into the column form for
        // from_vector.
        out.push_back(NdArray::from_vector(m.row(r).transpose()));
      }
      return out;
    }
    if (!v.is_array())
      throw wrong_form(name, fmt::format("expected a list, got {}", v.type_name()));
    // Entries are converted one by one, so they may differ in length, unlike the rows of a 2-D
    // array.
    for (const Value& x : v.as_array()) out.push_back(array(x, name));
    return out;
  }

  std::optional<std::vector<ArrayField>> optional_arrays(std::string_view name) const {
    // Unset and empty stay distinct: an empty list gives a present but empty vector, which
    // covers_sides then refuses if there is at least one side.
    if (get(name) == nullptr) return std::nullopt;
    return arrays(name);
  }

  std::optional<double> optional_number(std::string_view name) const {
    const Value* v = get(name);
    if (v == nullptr) return std::nullopt;
    // A field of the wrong type is an error rather than being treated as unset, so a mistyped
    // limit does not silently fall back to the server's choice.
    if (!v->is_number()) {
      throw wrong_form(name, fmt::format("expected a number, got {}", v->type_name()));
    }
    return v->as_double();
  }

  // The sides as the server reads them: a text stays itself, any other entry becomes its Python
  // text form (1 -> "1"), so that the server refuses it by what the client sent.
  std::vector<std::string> side_texts(std::string_view name) const {
    const Value& v = *get(name);
    // A bare text such as "left" is refused here; even a single side has to come in a list.
    if (!v.is_array())
      throw wrong_form(name, fmt::format("expected a list, got {}", v.type_name()));
    std::vector<std::string> out;
    // A nil entry becomes "None" and a true one "True"; no entry is dropped, so entry i of the
    // other lists still belongs to side i.
    for (const Value& x : v.as_array()) out.push_back(x.is_str() ? x.as_str() : python_str(x));
    return out;
  }

  template <class T>
  void covers_sides(std::string_view name, const T& list, std::size_t sides) const {
    // Only a shortage is refused: with 2 sides, a list of 1 entry throws and a list of 3 passes
    // with its last entry kept.
    if (list.size() < sides) {
      throw std::invalid_argument(fmt::format("{} field '{}' has {} entries for {} sides", record_,
                                              name, list.size(), sides));
    }
  }
  // Overload for optional lists: an unset one has nothing to index and passes, a present one must
  // meet the same length rule.
  template <class T>
  void covers_sides(std::string_view name, const std::optional<T>& list, std::size_t sides) const {
    if (list) covers_sides(name, *list, sides);
  }

 private:
  // Returns the exception instead of throwing it, so the throw stays visible at the call site and
  // the compiler can see that the path ends there.
  std::invalid_argument wrong_form(std::string_view name, std::string_view why) const {
    return std::invalid_argument(fmt::format("{} field '{}': {}", record_, name, why));
  }

  std::string_view record_;
  const Value& map_;
};

// Writes a list of separate arrays in every case, so a request that arrived as one 2-D array goes
// out again as a list of its rows.
Value arrays_value(const std::vector<ArrayField>& arrays) {
  Value::Array out;
  for (const auto& a : arrays) out.emplace_back(a);
  return out;
}

Value texts_value(const std::vector<std::string>& texts) {
  Value::Array out;
  for (const auto& t : texts) out.emplace_back(t);
  return out;
}

// An unset field adds no key at all, and from_value reads a missing key back as unset, so the
// round trip keeps the difference between unset and present.
template <class T, class F>
void put_optional(Value::Map& map, std::string_view key, const std::optional<T>& v, F convert) {
  if (v) map.emplace_back(key, convert(*v));
}

}  // namespace

std::string_view value(Sides s) { return s == Sides::LEFT ? "left" : "right"; }
std::string_view to_string(Sides s) { return s == Sides::LEFT ? "LEFT" : "RIGHT"; }

Sides sides_from_value(std::string_view text) {
  if (text == "left") return Sides::LEFT;
  if (text == "right") return Sides::RIGHT;
  throw std::invalid_argument(fmt::format("'{}' is not a valid Sides", text));
}

Sides sides_from_name(std::string_view name) {
  if (name == "LEFT") return Sides::LEFT;
  if (name == "RIGHT") return Sides::RIGHT;
  throw std::invalid_argument(fmt::format("'{}' is not a member of Sides", name));
}

GravityCompensationMsg GravityCompensationMsg::from_value(const Value& map) {
  static constexpr std::array<std::string_view, 3> kFields{"position", "velocity", "acceleration"};
  static constexpr std::array<std::string_view, 1> kRequired{"position"};
  // Must come before any read: its check of the required names is what makes dereferencing
  // get("position") on the next line valid.
  const FieldReader r("GravityCompensationMsg", map, kFields, kRequired);
  GravityCompensationMsg msg{r.array(*r.get("position"), "position"), std::nullopt, std::nullopt};
  if (const Value* v = r.get("velocity")) msg.velocity = r.array(*v, "velocity");
  if (const Value* v = r.get("acceleration")) msg.acceleration = r.array(*v, "acceleration");
  return msg;
}

Value GravityCompensationMsg::to_value() const {
  Value::Map map{{"position", position}};
  put_optional(map, "velocity", velocity, [](const ArrayField& a) { return Value(a); });
  put_optional(map, "acceleration", acceleration, [](const ArrayField& a) { return Value(a); });
  return map;
}

MovejMsg MovejMsg::from_value(const Value& map) {
  static constexpr std::array<std::string_view, 7> kFields{
      "sides",        "positions",        "velocity", "acceleration",
      "max_velocity", "max_acceleration", "max_jerk"};
  static constexpr std::array<std::string_view, 2> kRequired{"sides", "positions"};
  const FieldReader r("MovejMsg", map, kFields, kRequired);
  MovejMsg msg;
  msg.sides = r.side_texts("sides");
  msg.positions = r.arrays("positions");
  msg.velocity = r.optional_arrays("velocity");
  msg.acceleration = r.optional_arrays("acceleration");
  msg.max_velocity = r.optional_arrays("max_velocity");
  msg.max_acceleration = r.optional_arrays("max_acceleration");
  msg.max_jerk = r.optional_arrays("max_jerk");
  // Counts all side texts, including ones that are neither "left" nor "right", because the server
  // still receives them.
  const std::size_t n = msg.sides.size();
  // Lengths are compared only after each field has been converted, so a field of the wrong form is
  // reported before a list that is too short. Just the number of entries is checked here, not the
  // length of each array.
  r.covers_sides("positions", msg.positions, n);
  r.covers_sides("velocity", msg.velocity, n);
  r.covers_sides("acceleration", msg.acceleration, n);
  r.covers_sides("max_velocity", msg.max_velocity, n);
  r.covers_sides("max_acceleration", msg.max_acceleration, n);
  r.covers_sides("max_jerk", msg.max_jerk, n);
  return msg;
}

Value MovejMsg::to_value() const {
  // Sides are written as the stored texts, so a side received as the number 1 goes out as the text
  // "1".
  Value::Map map{{"sides", texts_value(sides)}, {"positions", arrays_value(positions)}};
  put_optional(map, "velocity", velocity, arrays_value);
  put_optional(map, "acceleration", acceleration, arrays_value);
  put_optional(map, "max_velocity", max_velocity, arrays_value);
  put_optional(map, "max_acceleration", max_acceleration, arrays_value);
  put_optional(map, "max_jerk", max_jerk, arrays_value);
  return map;
}

MovelMsg MovelMsg::from_value(const Value& map) {
  static constexpr std::array<std::string_view, 7> kFields{
      "sides", "start_poses", "end_poses", "max_velocity", "max_acceleration", "max_jerk", "dt"};
  static constexpr std::array<std::string_view, 3> kRequired{"sides", "start_poses", "end_poses"};
  const FieldReader r("MovelMsg", map, kFields, kRequired);
  MovelMsg msg;
  msg.sides = r.side_texts("sides");
  msg.start_poses = r.arrays("start_poses");
  msg.end_poses = r.arrays("end_poses");
  msg.max_velocity = r.optional_number("max_velocity");
  msg.max_acceleration = r.optional_number("max_acceleration");
  msg.max_jerk = r.optional_number("max_jerk");
  msg.dt = r.optional_number("dt");
  // Only the pose lists are matched against the sides; the limits and dt are single numbers that
  // apply to all of them.
  r.covers_sides("start_poses", msg.start_poses, msg.sides.size());
  r.covers_sides("end_poses", msg.end_poses, msg.sides.size());
  return msg;
}

Value MovelMsg::to_value() const {
  Value::Map map{{"sides", texts_value(sides)},
                 {"start_poses", arrays_value(start_poses)},
                 {"end_poses", arrays_value(end_poses)}};
  // put_optional needs a converter for each field; this one merely wraps the number, where
  // MovejMsg passes arrays_value for its lists.
  const auto number = [](double d) { return Value(d); };
  put_optional(map, "max_velocity", max_velocity, number);
  put_optional(map, "max_acceleration", max_acceleration, number);
  put_optional(map, "max_jerk", max_jerk, number);
  put_optional(map, "dt", dt, number);
  return map;
}

}  // namespace velmora_qvx::sdk
