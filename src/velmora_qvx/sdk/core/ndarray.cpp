/*
 * Keeps numeric arrays as raw little-endian bytes with an element type and a shape, and converts
 * them to and from Eigen types and spans. The NdArray constructor checks type, number of
 * dimensions and byte count, and the readers rely on that without checking again. Reading goes
 * through at(), which decodes one element to double; to_vector() and to_matrix() loop over it. The
 * factories copy values into a byte vector and pass it through the same constructor.
 */
#include "velmora_qvx/sdk/core/ndarray.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace velmora_qvx::sdk {
namespace {

static_assert(std::endian::native == std::endian::little,
              "array data is kept in the byte order of the wire, little-endian");

bool valid_itemsize(Dtype::Kind kind, std::size_t size) {
  switch (kind) {
    case Dtype::Kind::kBool:
      return size == 1;
    case Dtype::Kind::kInt:
    case Dtype::Kind::kUint:
      return size == 1 || size == 2 || size == 4 || size == 8;
    case Dtype::Kind::kFloat:
      return size == 2 || size == 4 || size == 8;
  }
  return false;
}

double half_to_double(std::uint16_t h) {
  const int sign = (h >> 15) != 0 ? -1 : 1;
  const int exponent = (h >> 10) & 0x1f;
  const int mantissa = h & 0x3ff;
  // Zero and subnormals have no implied leading bit: 0x0001 gives 2^-24. Multiplying by the sign
  // keeps the negative zero of 0x8000.
  if (exponent == 0) return sign * std::ldexp(mantissa, -24);
  if (exponent == 0x1f) {
    return mantissa == 0 ? sign * std::numeric_limits<double>::infinity()
                         : std::numeric_limits<double>::quiet_NaN();
  }
  // Adding 1024 restores the implied leading bit, and 25 is the exponent bias of 15 plus the 10
  // mantissa bits. For 0x3e00 the exponent is 15 and the mantissa 512, so the result is 1536 *
  // 2^-10 = 1.5.
  return sign * std::ldexp(mantissa + 1024, exponent - 25);
}

// Copies the bytes because p comes from a byte buffer and need not be aligned for T, and reading
// it through a T pointer would break the aliasing rules.
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

template <class T>
NdArray from_span(Dtype dtype, std::span<const T> values) {
  std::vector<std::uint8_t> bytes(values.size_bytes());
  // An empty span or vector may have a null data pointer, which memcpy does not allow even for
  // zero bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return NdArray(dtype, {values.size()}, std::move(bytes));
}

}  // namespace

Dtype Dtype::parse(std::string_view text, bool* big_endian) {
  // Declared to return a Dtype, though it only throws, so that each check can be written as a
  // return.
  auto fail = [&]() -> Dtype {
    throw std::invalid_argument(fmt::format("unsupported array type '{}'", text));
  };
  if (text.size() != 3) return fail();
  const char order = text[0];
  if (order != '<' && order != '>' && order != '|' && order != '=') return fail();
  Dtype d;
  switch (text[1]) {
    case 'b':
      d.kind = Kind::kBool;
      break;
    case 'i':
      d.kind = Kind::kInt;
      break;
    case 'u':
      d.kind = Kind::kUint;
      break;
    case 'f':
      d.kind = Kind::kFloat;
      break;
    default:
      return fail();
  }
  // Leaves sizes such as 3 in "<i3" to valid_itemsize(). Longer sizes such as "<f16" have already
  // failed the length test.
  if (text[2] < '1' || text[2] > '8') return fail();
  d.itemsize = static_cast<std::size_t>(text[2] - '0');
  if (!valid_itemsize(d.kind, d.itemsize)) return fail();
  // numpy writes '|' only for one-byte items, where order does not matter.
  if (order == '|' && d.itemsize != 1) return fail();
  // Written only on success. '=' means the host's order, which the assertion above fixes as
  // little-endian, and one-byte items report false because they need no swap.
  if (big_endian != nullptr) *big_endian = order == '>' && d.itemsize > 1;
  return d;
}

// Names little-endian order whatever text the type was parsed from, so data read as ">f8" must be
// swapped before it is stored.
std::string Dtype::str() const {
  return fmt::format("{}{}{}", itemsize == 1 ? '|' : '<', static_cast<char>(kind), itemsize);
}

NdArray::NdArray(Dtype dtype, std::vector<std::size_t> shape, std::vector<std::uint8_t> data)
    : dtype_(dtype), shape_(std::move(shape)), data_(std::move(data)) {
  if (!valid_itemsize(dtype_.kind, dtype_.itemsize)) {
    throw std::invalid_argument("unsupported array type");
  }
  if (shape_.empty() || shape_.size() > 2) {
    throw std::invalid_argument(
        fmt::format("unsupported array shape with {} dimensions (1 or 2 expected)", shape_.size()));
  }
  std::size_t bytes = dtype_.itemsize;
  for (std::size_t n : shape_) {
    // Divides before multiplying, because a wrapped product could match a small buffer. A zero
    // dimension makes the product 0, so shape [0, 5] needs empty data.
    if (n != 0 && bytes > std::numeric_limits<std::size_t>::max() / n) {
      throw std::invalid_argument("array shape too large");
    }
    bytes *= n;
  }
  if (bytes != data_.size()) {
    throw std::invalid_argument(fmt::format(
        "array data holds {} bytes where its type and shape need {}", data_.size(), bytes));
  }
}

// The constructor admits no item size of zero, so the division is defined.
std::size_t NdArray::size() const { return data_.size() / dtype_.itemsize; }

double NdArray::at(std::size_t i) const {
  if (i >= size()) throw std::out_of_range("array index out of range");
  const std::uint8_t* p = data_.data() + i * dtype_.itemsize;
  switch (dtype_.kind) {
    case Dtype::Kind::kBool:
      return *p != 0 ? 1.0 : 0.0;
    case Dtype::Kind::kInt:
      switch (dtype_.itemsize) {
        case 1:
          return load<std::int8_t>(p);
        case 2:
          return load<std::int16_t>(p);
        case 4:
          return load<std::int32_t>(p);
        default:
          // A double holds integers exactly up to 2^53; beyond that the value is rounded, so 2^53
          // + 1 reads as 2^53. The same goes for the unsigned case below.
          return static_cast<double>(load<std::int64_t>(p));
      }
    case Dtype::Kind::kUint:
      switch (dtype_.itemsize) {
        case 1:
          return *p;
        case 2:
          return load<std::uint16_t>(p);
        case 4:
          return load<std::uint32_t>(p);
        default:
          return static_cast<double>(load<std::uint64_t>(p));
      }
    case Dtype::Kind::kFloat:
      switch (dtype_.itemsize) {
        case 2:
          return half_to_double(load<std::uint16_t>(p));
        case 4:
          return load<float>(p);
        default:
          return load<double>(p);
      }
  }
  return 0.0;
}

Eigen::VectorXd NdArray::to_vector() const {
  if (ndim() != 1) {
    throw std::invalid_argument(
        fmt::format("expected a one-dimensional array, got {} dimensions", ndim()));
  }
  Eigen::VectorXd v(static_cast<Eigen::Index>(size()));
  for (std::size_t i = 0; i < size(); ++i) v[static_cast<Eigen::Index>(i)] = at(i);
  return v;
}

Eigen::MatrixXd NdArray::to_matrix() const {
  if (ndim() != 2) {
    throw std::invalid_argument(
        fmt::format("expected a two-dimensional array, got {} dimensions", ndim()));
  }
  const auto rows = static_cast<Eigen::Index>(shape_[0]);
  const auto cols = static_cast<Eigen::Index>(shape_[1]);
  Eigen::MatrixXd m(rows, cols);
  for (Eigen::Index r = 0; r < rows; ++r) {
    for (Eigen::Index c = 0; c < cols; ++c) {
      // Elements lie row after row: with 3 columns, row 1 and column 2 give index 5.
      m(r, c) = at(static_cast<std::size_t>(r * cols + c));
    }
  }
  return m;
}

NdArray NdArray::from_vector(const Eigen::VectorXd& v) {
  return from_doubles(std::span<const double>(v.data(), static_cast<std::size_t>(v.size())));
}

NdArray NdArray::from_matrix(const Eigen::MatrixXd& m) {
  // numpy's default layout is row-major (C order); Eigen's is column-major.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(m.size()) * sizeof(double));
  // Counts elements in row order while m(r, c) hides Eigen's own order. For rows (1, 2) and (3, 4)
  // the bytes hold 1, 2, 3, 4, where Eigen's memory holds 1, 3, 2, 4.
  std::size_t k = 0;
  for (Eigen::Index r = 0; r < m.rows(); ++r) {
    for (Eigen::Index c = 0; c < m.cols(); ++c, ++k) {
      const double x = m(r, c);
      std::memcpy(bytes.data() + k * sizeof(double), &x, sizeof(double));
    }
  }
  return NdArray(Dtype::float64(),
                 {static_cast<std::size_t>(m.rows()), static_cast<std::size_t>(m.cols())},
                 std::move(bytes));
}

NdArray NdArray::from_doubles(std::span<const double> values) {
  return from_span(Dtype::float64(), values);
}
NdArray NdArray::from_floats(std::span<const float> values) {
  return from_span(Dtype::float32(), values);
}
NdArray NdArray::from_int64s(std::span<const std::int64_t> values) {
  return from_span(Dtype::int64(), values);
}
NdArray NdArray::from_int32s(std::span<const std::int32_t> values) {
  return from_span(Dtype::int32(), values);
}

}  // namespace velmora_qvx::sdk
