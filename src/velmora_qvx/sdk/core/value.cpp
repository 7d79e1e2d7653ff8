/*
 * Gives typed access to the variant inside a Value. Each reader probes the alternatives it accepts
 * and otherwise throws ValueTypeError, mostly through wrong_kind(), which names the expected and
 * the actual kind. Conversion happens only between number kinds: texts are not parsed and a bool
 * does not count as a number. find() builds on as_map(), and to_matrix() reads a list row by row
 * through to_vector(). The references and pointers handed out point into the Value itself, so they
 * last only as long as the content they refer to.
 */
#include "velmora_qvx/sdk/core/value.hpp"

#include <fmt/format.h>

namespace velmora_qvx::sdk {
namespace {

[[noreturn]] void wrong_kind(std::string_view expected, const Value& got) {
  throw ValueTypeError(fmt::format("expected {}, got {}", expected, got.type_name()));
}

}  // namespace

std::string_view Value::type_name() const {
  switch (type()) {
    case Type::kNil:
      return "nil";
    case Type::kBool:
      return "bool";
    // Both integer kinds read as "int", since the split between them is a matter of storage range
    // that an error text need not show.
    case Type::kInt:
    case Type::kUint:
      return "int";
    case Type::kFloat:
      return "float";
    case Type::kStr:
      return "str";
    case Type::kBin:
      return "bytes";
    case Type::kArray:
      return "list";
    case Type::kMap:
      return "map";
    case Type::kNdArray:
      return "ndarray";
  }
  return "unknown";
}

// Bool is left out, which is why to_vector() refuses a list containing true instead of reading it
// as 1.
bool Value::is_number() const {
  return type() == Type::kInt || type() == Type::kUint || type() == Type::kFloat;
}

bool Value::as_bool() const {
  if (const auto* b = std::get_if<bool>(&v_)) return *b;
  wrong_kind("bool", *this);
}

std::int64_t Value::as_int() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return *i;
  // The constructors keep an unsigned number in this alternative only when it exceeds the signed
  // maximum, so finding one here already means out of range, as with 9223372036854775808.
  if (type() == Type::kUint) {
    throw ValueTypeError("integer out of the signed 64-bit range");
  }
  wrong_kind("int", *this);
}

std::uint64_t Value::as_uint() const {
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return *u;
  // Non-negative numbers up to the signed maximum are stored signed, so this is the usual path: 5
  // is returned, -1 throws.
  if (const auto* i = std::get_if<std::int64_t>(&v_)) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
    throw ValueTypeError("expected a non-negative int, got a negative one");
  }
  wrong_kind("int", *this);
}

double Value::as_double() const {
  if (const auto* d = std::get_if<double>(&v_)) return *d;
  // A double holds integers exactly only up to 2^53 in magnitude; beyond that the result may be
  // rounded, as 9007199254740993 becomes 9007199254740992.
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return static_cast<double>(*u);
  wrong_kind("a number", *this);
}

const std::string& Value::as_str() const {
  if (const auto* s = std::get_if<std::string>(&v_)) return *s;
  wrong_kind("str", *this);
}

const Value::Bytes& Value::as_bytes() const {
  if (const auto* b = std::get_if<Bytes>(&v_)) return *b;
  wrong_kind("bytes", *this);
}

const Value::Array& Value::as_array() const {
  if (const auto* a = std::get_if<Array>(&v_)) return *a;
  wrong_kind("list", *this);
}

// Lets the caller edit the list in place; assigning a different kind to the Value ends the life of
// the list behind this reference.
Value::Array& Value::as_array() {
  if (auto* a = std::get_if<Array>(&v_)) return *a;
  wrong_kind("list", *this);
}

const Value::Map& Value::as_map() const {
  if (const auto* m = std::get_if<Map>(&v_)) return *m;
  wrong_kind("map", *this);
}

Value::Map& Value::as_map() {
  if (auto* m = std::get_if<Map>(&v_)) return *m;
  wrong_kind("map", *this);
}

const NdArray& Value::as_ndarray() const {
  if (const auto* a = std::get_if<NdArray>(&v_)) return *a;
  wrong_kind("ndarray", *this);
}

// A linear search in entry order, so with duplicate keys the first one is returned. Keys that are
// neither text nor bytes are passed over without an error.
const Value* Value::find(std::string_view key) const {
  for (const auto& [k, v] : as_map()) {
    if (const auto* s = std::get_if<std::string>(&k.v_)) {
      if (*s == key) return &v;
    } else if (const auto* b = std::get_if<Bytes>(&k.v_)) {
      // The bytes are viewed as characters without a copy and compared one for one, so a key
      // packed as b'name' matches "name".
      if (std::string_view(reinterpret_cast<const char*>(b->data()), b->size()) == key) {
        return &v;
      }
    }
  }
  return nullptr;
}

Eigen::VectorXd Value::to_vector() const {
  if (const auto* a = std::get_if<NdArray>(&v_)) {
    if (a->ndim() != 1) {
      throw ValueTypeError(
          fmt::format("expected a one-dimensional array, got {} dimensions", a->ndim()));
    }
    return a->to_vector();
  }
  if (const auto* list = std::get_if<Array>(&v_)) {
    // An empty list is accepted and gives a vector of length 0.
    Eigen::VectorXd v(static_cast<Eigen::Index>(list->size()));
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Value& x = (*list)[i];
      // Tested before as_double() so that the error can name the index of the bad element.
      if (!x.is_number()) {
        throw ValueTypeError(
            fmt::format("expected a list of numbers, got {} at index {}", x.type_name(), i));
      }
      v[static_cast<Eigen::Index>(i)] = x.as_double();
    }
    return v;
  }
  wrong_kind("an array or a list of numbers", *this);
}

Eigen::MatrixXd Value::to_matrix() const {
  if (const auto* a = std::get_if<NdArray>(&v_)) {
    if (a->ndim() != 2) {
      throw ValueTypeError(
          fmt::format("expected a two-dimensional array, got {} dimensions", a->ndim()));
    }
    return a->to_matrix();
  }
  if (const auto* rows = std::get_if<Array>(&v_)) {
    std::vector<Eigen::VectorXd> parsed;
    parsed.reserve(rows->size());
    for (const Value& row : *rows) {
      // to_vector() would also take an ndarray as a row; this test limits rows to plain lists.
      if (!row.is_array()) wrong_kind("a list of lists of numbers", *this);
      parsed.push_back(row.to_vector());
      // Each row is measured against the first, so [[1, 2], [3]] throws at the second row.
      if (parsed.back().size() != parsed.front().size()) {
        throw ValueTypeError("rows of a matrix differ in length");
      }
    }
    // front() must not be called on an empty vector; an empty list becomes a 0 by 0 matrix.
    const Eigen::Index cols = parsed.empty() ? 0 : parsed.front().size();
    Eigen::MatrixXd m(static_cast<Eigen::Index>(parsed.size()), cols);
    for (std::size_t r = 0; r < parsed.size(); ++r) {
      // The parsed rows are column vectors and are transposed to fit: [[1, 2], [3, 4], [5, 6]]
      // fills a matrix of 3 rows and 2 columns.
      m.row(static_cast<Eigen::Index>(r)) = parsed[r].transpose();
    }
    return m;
  }
  wrong_kind("a two-dimensional array or a list of lists of numbers", *this);
}

}  // namespace velmora_qvx::sdk
