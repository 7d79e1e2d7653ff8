#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "velmora_qvx/sdk/core/ndarray.hpp"

namespace velmora_qvx::sdk {

// A value read as the wrong kind (a text where a number is expected, ...).
class ValueTypeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

class Value;

// Anything with an overload `to_value(x)` found by argument-dependent lookup converts
// implicitly to a Value; the enumerations that travel in payloads provide one, so that they
// encode as their plain values.
template <class T>
concept ValueConvertible = requires(const T& t) {
  to_value(t);
};

// One decoded MessagePack value, with numpy arrays as their own kind: what a Python peer's
// msgpack (with msgpack-numpy) produces and accepts. Maps keep their entry order.
class Value {
 public:
  using Bytes = std::vector<std::uint8_t>;
  using Array = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;

  enum class Type { kNil, kBool, kInt, kUint, kFloat, kStr, kBin, kArray, kMap, kNdArray };

  Value() = default;  // nil
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral T>
  requires(!std::same_as<T, bool>) Value(T i) : v_(static_cast<std::int64_t>(i)) {}
  // Unsigned values that fit a signed 64-bit integer are kept signed, as the decoder does,
  // so equal numbers compare equal whatever type they came from.
  template <std::unsigned_integral T>
  requires(!std::same_as<T, bool>) Value(T u) {
    if (static_cast<std::uint64_t>(u) <=
        static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      v_ = static_cast<std::int64_t>(u);
    } else {
      v_ = static_cast<std::uint64_t>(u);
    }
  }
  Value(double d) : v_(d) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Map m) : v_(std::move(m)) {}
  Value(NdArray a) : v_(std::move(a)) {}
  Value(const Eigen::VectorXd& v) : v_(NdArray::from_vector(v)) {}
  template <ValueConvertible T>
  Value(const T& t) : Value(to_value(t)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  // Short name of the kind, for error texts: "nil", "bool", "int", "float", "str", "bytes",
  // "list", "map", "ndarray".
  std::string_view type_name() const;

  bool is_nil() const { return type() == Type::kNil; }
  bool is_number() const;  // int or float, not bool
  bool is_str() const { return type() == Type::kStr; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_map() const { return type() == Type::kMap; }
  bool is_ndarray() const { return type() == Type::kNdArray; }

  // Typed reads; each throws ValueTypeError naming the expected and the actual kind.
  bool as_bool() const;
  std::int64_t as_int() const;    // int, or uint within range
  std::uint64_t as_uint() const;  // non-negative int
  double as_double() const;       // int or float
  const std::string& as_str() const;
  const Bytes& as_bytes() const;
  const Array& as_array() const;
  const Map& as_map() const;
  const NdArray& as_ndarray() const;
  Array& as_array();
  Map& as_map();

  // The value of the map entry whose key is the text or the bytes `key`; none when absent.
  // Throws ValueTypeError when this is not a map.
  const Value* find(std::string_view key) const;

  // A numeric vector from a one-dimensional array of any numeric type or from a list of
  // numbers. Throws ValueTypeError otherwise.
  Eigen::VectorXd to_vector() const;
  // A numeric matrix from a two-dimensional array or a list of equally long lists of numbers.
  Eigen::MatrixXd to_matrix() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Bytes, Array,
               Map, NdArray>
      v_;
};

}  // namespace velmora_qvx::sdk
