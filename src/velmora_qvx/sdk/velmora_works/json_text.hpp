// The one-line JSON text that devices receive: entries separated by ", ", keys by ": ", and
// every character outside printable ASCII written as a \u escape (UTF-16 surrogate pairs
// beyond the basic plane), so the datagram is plain ASCII. Floating values are written in
// their shortest round-trip form with ".0" for integral values ("1.0", "1e-05", "1e+16");
// NaN and infinities as NaN, Infinity and -Infinity.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velmora_qvx::sdk::velmora_works {

// Throws TypeError for a value without a JSON text form (binary values, or strings that are
// not valid UTF-8).
std::string to_json_text(const nlohmann::ordered_json& value);

// Shortest round-trip text of a double, integral values with ".0".
std::string float_text(double value);

}  // namespace velmora_qvx::sdk::velmora_works
