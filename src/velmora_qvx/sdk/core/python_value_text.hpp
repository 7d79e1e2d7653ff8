// A decoded value as a Python peer would print it, for the texts of errors and log lines that
// Python programs read (the scalars' texts come from base/python_text.hpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velmora_qvx/sdk/core/value.hpp"

namespace velmora_qvx::sdk {

// Python's name of the value's type ("NoneType", "int", "list", "ndarray", ...).
std::string_view python_type(const Value& v);
// repr(): None, True, 1, 0.5, 'text', b'bytes', [..], {k: v}, array([..]).
std::string python_repr(const Value& v);
// str(): a text as itself, anything else as repr().
std::string python_str(const Value& v);
// A list of texts: ['a', 'b'].
std::string python_list(const std::vector<std::string>& items);

}  // namespace velmora_qvx::sdk
