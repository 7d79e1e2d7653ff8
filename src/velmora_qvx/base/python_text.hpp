// Texts that peers and files must read exactly as Python writes them: float repr, the repr of
// str and bytes, and JSON as Python's json module writes it (ensure_ascii, ", " and ": "
// separators, or "," and newline-indent with an indent). Every writer of such text calls these.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velmora_qvx::base {

// repr(float): shortest round-trip digits, positional for 1e-4 <= |x| < 1e16 with ".0" on
// integral values ("1.0", "100.0", "0.0001"), otherwise d.ddde±XX ("1e-05", "1e+16");
// "nan", "inf", "-inf".
std::string float_repr(double value);

// repr(str): single quotes unless the text holds a single quote and no double quote; backslash,
// the quote, \t, \n, \r escaped, other control bytes and DEL as \xNN.
std::string str_repr(std::string_view text);

// repr(bytes): b'...' with the same quote rule; bytes outside printable ASCII as \xNN.
std::string bytes_repr(std::span<const std::uint8_t> data);

// json.dumps(value) (no indent: one line with ", " and ": ") or json.dumps(value, indent=n)
// with ensure_ascii: non-ASCII as \uXXXX (surrogate pairs beyond the basic plane). Floats as
// float_repr. JSON has no NaN or infinity, and our peers and our own readers refuse Python's
// NaN/Infinity extension, so a non-finite float throws std::invalid_argument (as Python does
// with allow_nan=False). Text that is not valid UTF-8 and binary values throw
// std::domain_error: they have no JSON text.
std::string json_dumps(const nlohmann::ordered_json& value,
                       std::optional<int> indent = std::nullopt);

}  // namespace velmora_qvx::base
