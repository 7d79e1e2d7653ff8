// The one-line JSON text that devices receive, as Python's json.dumps writes it: entries
// separated by ", ", keys by ": ", every character outside printable ASCII as a \u escape, so
// the datagram is plain ASCII; floats as Python's repr ("1.0", "1e-05").
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace velmora_qvx::sdk::velmora_works {

// Throws TypeError for a value without a JSON text (binary values, strings that are not valid
// UTF-8) and std::invalid_argument for a NaN or infinite float, which no device can read.
std::string to_json_text(const nlohmann::ordered_json& value);

}  // namespace velmora_qvx::sdk::velmora_works
