// libFuzzer target: the payload codec as the robot server uses it on bytes from the network.
// Any input must either decode or be refused with the codec's errors; what decodes must
// survive typed reads and re-encode to a stable form.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "velmora_qvx/sdk/core/messages.hpp"
#include "velmora_qvx/sdk/core/utils.hpp"

namespace {

using velmora_qvx::sdk::GravityCompensationMsg;
using velmora_qvx::sdk::MovejMsg;
using velmora_qvx::sdk::MovelMsg;
using velmora_qvx::sdk::Serde;
using velmora_qvx::sdk::Value;

template <class F>
void refused_or_fine(F&& f) {
  try {
    f();
  } catch (const std::invalid_argument&) {
    // Typed reads refuse values of the wrong form; nothing else may escape.
  }
}

// Reads every entry the way handlers do: as a number, a vector or a matrix.
void read_typed(const Value& v, int depth) {
  if (depth > 4) return;
  refused_or_fine([&] { (void)v.as_double(); });
  refused_or_fine([&] { (void)v.to_vector(); });
  refused_or_fine([&] { (void)v.to_matrix(); });
  if (v.is_map()) {
    for (const auto& [k, x] : v.as_map()) read_typed(x, depth + 1);
    refused_or_fine([&] { (void)v.find("position"); });
  } else if (v.is_array()) {
    for (const auto& x : v.as_array()) read_typed(x, depth + 1);
  } else if (v.is_ndarray()) {
    const auto& a = v.as_ndarray();
    for (std::size_t i = 0; i < a.size() && i < 64; ++i) (void)a.at(i);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Value v;
  try {
    v = Serde::unpack(std::span<const std::uint8_t>(data, size));
  } catch (const velmora_qvx::sdk::DecodeError&) {
    return 0;
  }
  refused_or_fine([&] { (void)GravityCompensationMsg::from_value(v); });
  refused_or_fine([&] { (void)MovejMsg::from_value(v); });
  refused_or_fine([&] { (void)MovelMsg::from_value(v); });
  read_typed(v, 0);

  // Whatever decoded encodes, decodes again and encodes to the same bytes.
  const std::vector<std::uint8_t> once = Serde::pack(v);
  const std::vector<std::uint8_t> twice = Serde::pack(Serde::unpack(once));
  if (once != twice) __builtin_trap();
  return 0;
}
