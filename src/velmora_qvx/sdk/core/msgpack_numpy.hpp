#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "velmora_qvx/sdk/core/value.hpp"

// MessagePack exactly as Python's msgpack (1.x, default options) writes it, with numpy arrays
// in msgpack-numpy's array map: binary keys "nd", "type", "kind", "shape", "data" in this
// order, the type as text (such as "<f8"), "kind" an empty binary, the shape a list of
// integers and the data the raw little-endian element bytes in C order.
namespace velmora_qvx::sdk {

// Bytes that are not exactly one well-formed value this codec accepts.
class DecodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

namespace msgpack_numpy {

// Deepest nesting of lists and maps accepted on decode (Python's own unpacker stops at 1024).
inline constexpr std::size_t kMaxDepth = 1024;

std::vector<std::uint8_t> pack(const Value& value);
// The bytes pack() writes for a 1-D "<f8" array of `values`, written into `out` in place of
// its contents. The buffer keeps its capacity, so a caller that encodes every tick into the
// same buffer allocates nothing once it has grown.
void pack_f8_array(std::vector<std::uint8_t>& out, std::span<const double> values);

// Decodes one complete value. Accepts what Python peers write: text or binary map keys,
// msgpack-numpy arrays of boolean, integer and float types with one or two dimensions in
// either byte order, and numpy scalars (decoded as plain numbers). Throws DecodeError for
// truncated input, trailing bytes, malformed or unsupported array maps, extension types,
// invalid UTF-8 text, map keys other than text or bytes, duplicate keys and nesting deeper
// than kMaxDepth.
Value unpack(std::span<const std::uint8_t> data);
Value unpack(std::string_view data);

}  // namespace msgpack_numpy
}  // namespace velmora_qvx::sdk
