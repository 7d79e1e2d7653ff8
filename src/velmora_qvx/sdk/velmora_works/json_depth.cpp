/*
 * Scans JSON text once, counting brackets outside strings, so that nesting too deep is refused
 * before the library builds a value from it.
 */
#include "velmora_qvx/sdk/velmora_works/json_depth.hpp"

#include <algorithm>
#include <string>

namespace velmora_qvx::sdk::velmora_works {

std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  bool escaped = false;
  for (const char c : text) {
    // Brackets inside a string are plain text: {"a":"[["} has depth 1, not 3.
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        deepest = std::max(deepest, ++depth);
        break;
      case ']':
      case '}':
        // A stray closing bracket must not wrap the unsigned count: "]][" gives 1.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return deepest;
}

nlohmann::ordered_json parse_outside_json(std::string_view text) {
  if (!json_depth_within(text)) {
    throw nlohmann::json::parse_error::create(
        101, 0, "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels", nullptr);
  }
  return nlohmann::ordered_json::parse(text);
}

}  // namespace velmora_qvx::sdk::velmora_works
