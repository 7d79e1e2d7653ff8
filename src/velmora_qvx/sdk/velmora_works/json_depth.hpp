// Bounding the nesting of JSON that comes from outside (device replies, stored files). The JSON
// library parses any depth, but copying, comparing or printing a value recurses once per level:
// a few hundred kilobytes of "[" would overflow the stack there. Readers check the text first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmora_qvx::sdk::velmora_works {

// Nesting deeper than this is refused by every reader of outside JSON; the formats read here
// nest three levels at most.
inline constexpr std::size_t kMaxJsonDepth = 64;

// Deepest nesting of arrays and objects in `text`, counted over the brackets outside strings
// (no parsing; the text need not be valid JSON).
std::size_t json_nesting_depth(std::string_view text);

// True when `text` nests no deeper than `max_depth`.
inline bool json_depth_within(std::string_view text, std::size_t max_depth = kMaxJsonDepth) {
  return json_nesting_depth(text) <= max_depth;
}

inline bool json_depth_within(std::span<const std::uint8_t> bytes,
                              std::size_t max_depth = kMaxJsonDepth) {
  return json_depth_within(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), max_depth);
}

// Parses JSON from outside. Nesting deeper than kMaxJsonDepth throws the library's own
// nlohmann::json::parse_error, so callers handle it like any text that is not JSON.
nlohmann::ordered_json parse_outside_json(std::string_view text);
inline nlohmann::ordered_json parse_outside_json(std::span<const std::uint8_t> bytes) {
  return parse_outside_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace velmora_qvx::sdk::velmora_works
