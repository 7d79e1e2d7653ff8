#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <Eigen/Core>

namespace velmora_qvx::sdk {

// Element type of a numeric array, as numpy names it in its type text ("<f8", "|b1", ...).
// Only the numeric kinds a peer sends to a robot are known: booleans, signed and unsigned
// integers of 1 to 8 bytes and floats of 2, 4 and 8 bytes.
struct Dtype {
  enum class Kind : char { kBool = 'b', kInt = 'i', kUint = 'u', kFloat = 'f' };

  Kind kind = Kind::kFloat;
  std::size_t itemsize = 8;

  // Parses numpy's type text: byte order ('<', '>', '|' or '='), kind letter, item size.
  // Throws std::invalid_argument for anything else. `big_endian` tells the caller how the
  // data bytes are ordered.
  static Dtype parse(std::string_view text, bool* big_endian = nullptr);
  // numpy's type text of this type in little-endian order, as numpy writes it ("|" for one
  // byte).
  std::string str() const;

  static constexpr Dtype float64() { return {Kind::kFloat, 8}; }
  static constexpr Dtype float32() { return {Kind::kFloat, 4}; }
  static constexpr Dtype int64() { return {Kind::kInt, 8}; }
  static constexpr Dtype int32() { return {Kind::kInt, 4}; }
  static constexpr Dtype boolean() { return {Kind::kBool, 1}; }

  friend bool operator==(const Dtype&, const Dtype&) = default;
};

// A numpy array as it travels in payloads: element type, shape (one or two dimensions, C
// order) and the raw little-endian element bytes. Values are read out as doubles, whatever
// the element type.
class NdArray {
 public:
  // Throws std::invalid_argument when the shape is not one- or two-dimensional or `data`
  // does not hold exactly shape-product times item-size bytes.
  NdArray(Dtype dtype, std::vector<std::size_t> shape, std::vector<std::uint8_t> data);

  static NdArray from_vector(const Eigen::VectorXd& v);  // "<f8", shape [n]
  static NdArray from_matrix(const Eigen::MatrixXd& m);  // "<f8", shape [rows, cols]
  static NdArray from_doubles(std::span<const double> values);
  static NdArray from_floats(std::span<const float> values);
  static NdArray from_int64s(std::span<const std::int64_t> values);
  static NdArray from_int32s(std::span<const std::int32_t> values);

  const Dtype& dtype() const { return dtype_; }
  const std::vector<std::size_t>& shape() const { return shape_; }
  std::size_t ndim() const { return shape_.size(); }
  std::size_t size() const;  // number of elements
  const std::vector<std::uint8_t>& data() const { return data_; }

  // Element `i` in C order, converted to double (booleans give 0 or 1).
  double at(std::size_t i) const;
  // The array as a vector; throws std::invalid_argument unless it is one-dimensional.
  Eigen::VectorXd to_vector() const;
  // The array as a matrix; throws std::invalid_argument unless it is two-dimensional.
  Eigen::MatrixXd to_matrix() const;

  friend bool operator==(const NdArray&, const NdArray&) = default;

 private:
  Dtype dtype_;
  std::vector<std::size_t> shape_;
  std::vector<std::uint8_t> data_;
};

}  // namespace velmora_qvx::sdk
