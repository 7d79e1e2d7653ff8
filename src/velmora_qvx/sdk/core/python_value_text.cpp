/*
 * Turns a decoded Value into the text Python would show for it, by switching on its kind. Lists
 * and maps call python_repr again for their contents, so a text inside a container comes out
 * quoted, while python_str leaves a text bare only at the top level. Number, text and bytes
 * formatting that needs Python's own rules is left to the base helpers.
 */
#include "velmora_qvx/sdk/core/python_value_text.hpp"

#include "velmora_qvx/base/python_text.hpp"

namespace velmora_qvx::sdk {

std::string_view python_type(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNil:
      return "NoneType";
    case Value::Type::kBool:
      return "bool";
    // Python has a single integer type, so the signed and unsigned kinds share one name.
    case Value::Type::kInt:
    case Value::Type::kUint:
      return "int";
    case Value::Type::kFloat:
      return "float";
    case Value::Type::kStr:
      return "str";
    case Value::Type::kBin:
      return "bytes";
    case Value::Type::kArray:
      return "list";
    case Value::Type::kMap:
      return "dict";
    case Value::Type::kNdArray:
      return "ndarray";
  }
  return "object";
}

std::string python_str(const Value& v) {
  if (v.is_str()) return v.as_str();
  return python_repr(v);
}

std::string python_repr(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNil:
      return "None";
    case Value::Type::kBool:
      return v.as_bool() ? "True" : "False";
    case Value::Type::kInt:
      return std::to_string(v.as_int());
    case Value::Type::kUint:
      return std::to_string(v.as_uint());
    case Value::Type::kFloat:
      return base::float_repr(v.as_double());
    case Value::Type::kStr:
      return base::str_repr(v.as_str());
    case Value::Type::kBin:
      return base::bytes_repr(v.as_bytes());
    case Value::Type::kArray: {
      std::string out = "[";
      const auto& a = v.as_array();
      // The separator goes before each item but the first: a list of 1 and "a" gives [1, 'a'], an
      // empty one [].
      for (std::size_t i = 0; i < a.size(); ++i) out += (i ? ", " : "") + python_repr(a[i]);
      return out + "]";
    }
    case Value::Type::kMap: {
      std::string out = "{";
      const auto& m = v.as_map();
      for (std::size_t i = 0; i < m.size(); ++i) {
        out += (i ? ", " : "") + python_repr(m[i].first) + ": " + python_repr(m[i].second);
      }
      return out + "}";
    }
    case Value::Type::kNdArray: {
      const auto& nd = v.as_ndarray();
      std::string out = "array([";
      // Elements are written as floats in one flat pair of brackets, so neither the element type
      // nor the shape shows in the text.
      for (std::size_t i = 0; i < nd.size(); ++i) {
        out += (i ? ", " : "") + base::float_repr(nd.at(i));
      }
      return out + "])";
    }
  }
  // Reached only by a kind without a case above; leaving out a default label lets the compiler
  // warn about a forgotten one.
  return "?";
}

std::string python_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    out += (i ? ", " : "") + base::str_repr(items[i]);
  }
  return out + "]";
}

}  // namespace velmora_qvx::sdk
