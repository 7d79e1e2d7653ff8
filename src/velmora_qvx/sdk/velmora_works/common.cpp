/*
 * Defines the values that cross the device link and their conversions: endpoints, JSON requests,
 * binary packets and device records. A binary packet is one identifier byte followed by big-endian
 * 32-bit fields. ZDFastProtocol builds and reads such packets in growing containers and reports
 * bad input by throwing, while the set-point functions write into a buffer of the caller and the
 * small decoders return none for short input. Device records are built from text through the
 * from_str lookups, whose failures are wrapped at each level with the cause nested inside. Nothing
 * here keeps mutable state between calls.
 */
#include "velmora_qvx/sdk/velmora_works/common.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <stdexcept>

#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/sdk/velmora_works/errors.hpp"
#include "velmora_qvx/sdk/velmora_works/json_text.hpp"

namespace velmora_qvx::sdk::velmora_works {

// Returns null when the error was not thrown with a nested exception. The cast finds the nested
// part because throw_with_nested throws a type derived from both.
std::exception_ptr nested_cause(const std::exception& error) {
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
    return nested->nested_ptr();
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Endpoints and time.

std::string IpPortAddrType::to_string() const {
  return "('" + ip + "', " + std::to_string(port) + ")";
}

IpPortAddrType IpPortAddrType::parse(std::string_view text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    throw std::invalid_argument("address must be \"ip:port\", got \"" + std::string(text) + "\"");
  }
  const std::string_view port_text = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
  // The number must fill the rest of the text, so "80x" fails. Reading into an unsigned value
  // refuses signs, and the range test precedes the narrowing cast: 65535 passes, 65536 throws.
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      value > 65535) {
    throw std::invalid_argument("port of \"" + std::string(text) + "\" is not a port number");
  }
  return IpPortAddrType{std::string(text.substr(0, colon)), static_cast<VelmoraUDPPort>(value)};
}

TimestampType wall_time_now() {
  using namespace std::chrono;
  // Seconds as a double from the system clock. That clock can be set back or forward, so
  // differences between two readings are not reliable durations.
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------------------------------------
// JSON requests.

std::string_view to_string(RequestMethodType method) {
  return method == RequestMethodType::GET ? "GET" : "SET";
}

// The three fixed keys come first, then the entries of data in their own order. Data may override
// a fixed key: {"property": "x", "a": 1} yields method, reqTarget, property "x", a. A value that
// is present but not an object, JSON null included, throws.
nlohmann::ordered_json ZDProtocol::serialize_model() const {
  nlohmann::ordered_json model = nlohmann::ordered_json::object();
  model["method"] = to_string(method);
  model["reqTarget"] = path;
  model["property"] = "";
  if (data.has_value()) {
    if (!data->is_object()) {
      throw TypeError("request data must be a JSON object, got " + std::string(data->type_name()));
    }
    // operator[] keeps an existing key where it is and appends a new one.
    for (const auto& [key, value] : data->items()) model[key] = value;
  }
  return model;
}

Bytes ZDProtocol::encode() const { return to_bytes(to_json_text(serialize_model())); }

// ---------------------------------------------------------------------------------------------
// Fast packets.

namespace {

struct IdentifierName {
  ZDFastIdentifier::Value value;
  std::string_view name;
};

// Serves both name() and from_value(). An identifier without an entry here would be named "?" and
// refused when read from a packet.
constexpr std::array<IdentifierName, 15> kIdentifiers{{
    {ZDFastIdentifier::ENABLE, "ENABLE"},
    {ZDFastIdentifier::DISABLE, "DISABLE"},
    {ZDFastIdentifier::CLEAR_FAULT, "CLEAR_FAULT"},
    {ZDFastIdentifier::MODE_POSITION, "MODE_POSITION"},
    {ZDFastIdentifier::MODE_VELOCITY, "MODE_VELOCITY"},
    {ZDFastIdentifier::MODE_TORQUE, "MODE_TORQUE"},
    {ZDFastIdentifier::MODE_CURRENT, "MODE_CURRENT"},
    {ZDFastIdentifier::MODE_PD, "MODE_PD"},
    {ZDFastIdentifier::SET_POSITION, "SET_POSITION"},
    {ZDFastIdentifier::SET_VELOCITY, "SET_VELOCITY"},
    {ZDFastIdentifier::SET_TORQUE, "SET_TORQUE"},
    {ZDFastIdentifier::SET_CURRENT, "SET_CURRENT"},
    {ZDFastIdentifier::SET_PD, "SET_PD"},
    {ZDFastIdentifier::GET_PVC, "GET_PVC"},
    {ZDFastIdentifier::GET_ERROR, "GET_ERROR"},
}};

// Shifts give the same bytes on any host byte order: 1.0f has the bits 0x3F800000 and is written
// as 3F 80 00 00.
void put_u32_be(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Does not check bounds: the caller must make sure that offset + 3 lies inside data. Each byte is
// widened to unsigned first, because shifting a promoted int by 24 could reach its sign bit.
std::uint32_t get_u32_be(std::span<const std::uint8_t> data, std::size_t offset) {
  return (std::uint32_t{data[offset]} << 24) | (std::uint32_t{data[offset + 1]} << 16) |
         (std::uint32_t{data[offset + 2]} << 8) | std::uint32_t{data[offset + 3]};
}

std::string invalid_identifier(int ident) {
  return "Invalid identifier " + std::to_string(ident) + " for payload";
}

// Smallest magnitude that rounds to infinity in single precision: FLT_MAX plus half an ulp
// (the tie rounds to even, which is upward here because FLT_MAX has an odd mantissa).
constexpr double kSingleOverflow = 0x1.ffffffp+127;

}  // namespace

std::string_view ZDFastIdentifier::name() const {
  for (const auto& entry : kIdentifiers) {
    if (entry.value == value_) return entry.name;
  }
  return "?";
}

ZDFastIdentifier ZDFastIdentifier::from_value(int value) {
  for (const auto& entry : kIdentifiers) {
    if (entry.value == value) return entry.value;
  }
  throw std::invalid_argument(std::to_string(value) + " is not a valid ZDFastIdentifier");
}

bool operator==(const FastValue& a, const FastValue& b) {
  // Integers are compared exactly, since as doubles 2^53 and 2^53 + 1 would be equal. The other
  // pairs follow floating-point rules, so a NaN is unequal even to itself.
  if (a.is_integer() && b.is_integer()) return a.integer_ == b.integer_;
  return a.as_double() == b.as_double();
}

// Yields 1 + 4n bytes for n values. Integers and floats take the same width and no type mark is
// written, so the reader has to know the field types from the identifier.
Bytes ZDFastProtocol::encode() const {
  Bytes out;
  out.reserve(1 + 4 * payload.size());
  out.push_back(ident.value());
  for (const FastValue& v : payload) {
    if (v.is_integer()) {
      const std::int64_t i = v.as_integer();
      // Checked before narrowing: 2147483647 passes, 2147483648 throws. Negative values travel in
      // two's complement, so -1 becomes FF FF FF FF.
      if (i < std::numeric_limits<std::int32_t>::min() ||
          i > std::numeric_limits<std::int32_t>::max()) {
        throw std::range_error("integer " + std::to_string(i) +
                               " does not fit a signed 32-bit payload field");
      }
      put_u32_be(out, static_cast<std::uint32_t>(static_cast<std::int32_t>(i)));
    } else {
      const double d = v.as_double();
      // Only a finite value that would turn into infinity is refused. Infinities and NaN are
      // encoded as they are, and a value slightly above FLT_MAX but below the limit rounds down to
      // FLT_MAX.
      if (std::isfinite(d) && std::fabs(d) >= kSingleOverflow) {
        throw std::range_error("floating value " + base::float_repr(d) +
                               " is too large for a single-precision payload field");
      }
      put_u32_be(out, std::bit_cast<std::uint32_t>(static_cast<float>(d)));
    }
  }
  return out;
}

// Reads replies, so only the two GET identifiers are accepted. An unknown byte and a known
// identifier without a reply payload give the same message, but only the first has a nested cause.
// Bytes beyond the expected length are ignored.
ZDFastProtocol ZDFastProtocol::from_bytes(std::span<const std::uint8_t> data,
                                          std::optional<TimestampType> ts) {
  if (data.empty()) throw std::out_of_range("fast packet is empty");
  const int byte = data[0];
  std::optional<ZDFastIdentifier> ident;
  try {
    ident = ZDFastIdentifier::from_value(byte);
  } catch (const std::invalid_argument&) {
    std::throw_with_nested(std::invalid_argument(invalid_identifier(byte)));
  }
  std::size_t length = 0;
  if (*ident == ZDFastIdentifier::GET_PVC) {
    // The identifier byte plus three 4-byte floats; the error reply below has one 4-byte field,
    // hence 5.
    length = 13;
  } else if (*ident == ZDFastIdentifier::GET_ERROR) {
    length = 5;
  } else {
    throw std::invalid_argument(invalid_identifier(byte));
  }
  // This test is what keeps the unchecked reads below inside the data.
  if (data.size() < length) {
    throw std::length_error(std::string(ident->name()) + " reply needs " + std::to_string(length) +
                            " bytes, got " + std::to_string(data.size()));
  }
  ZDFastProtocol packet(*ident, {}, ts);
  if (*ident == ZDFastIdentifier::GET_PVC) {
    // Visits offsets 1, 5 and 9.
    for (std::size_t offset = 1; offset < length; offset += 4) {
      packet.payload.emplace_back(std::bit_cast<float>(get_u32_be(data, offset)));
    }
  } else {
    // The cast to a signed type restores negative codes: FF FF FF FF is read as -1.
    packet.payload.emplace_back(static_cast<std::int32_t>(get_u32_be(data, 1)));
  }
  return packet;
}

// ---------------------------------------------------------------------------------------------
// Set-point packets.

namespace {

// Writes four bytes without a bounds check; offset + 3 must lie inside the buffer.
void put_u32_be_at(FastPacketBuffer& out, std::size_t offset, std::uint32_t v) {
  out[offset] = static_cast<std::uint8_t>(v >> 24);
  out[offset + 1] = static_cast<std::uint8_t>(v >> 16);
  out[offset + 2] = static_cast<std::uint8_t>(v >> 8);
  out[offset + 3] = static_cast<std::uint8_t>(v);
}

}  // namespace

// Number of zero fields that follow the set value. It fixes the packet length at 13 bytes for
// position, 9 for velocity and 5 for the other three. Other identifiers throw.
int set_point_trailing_zeros(ZDFastIdentifier set) {
  switch (set) {
    case ZDFastIdentifier::SET_POSITION:
      return 2;
    case ZDFastIdentifier::SET_VELOCITY:
      return 1;
    case ZDFastIdentifier::SET_TORQUE:
    case ZDFastIdentifier::SET_CURRENT:
    case ZDFastIdentifier::SET_PD:
      return 0;
    default:
      throw std::invalid_argument(std::string(set.name()) + " is no set-point packet");
  }
}

// Returns the number of bytes to send; the rest of the buffer is left as it was. The identifier is
// checked before the first write, so a throw leaves the buffer untouched. For a position the
// length grows 5, 9, 13, so the buffer must hold at least 13 bytes.
std::size_t encode_set_point(ZDFastIdentifier set, float value, FastPacketBuffer& out) {
  const int zeros = set_point_trailing_zeros(set);
  out[0] = set.value();
  put_u32_be_at(out, 1, std::bit_cast<std::uint32_t>(value));
  std::size_t length = 5;
  // The zeros are written out because a reused buffer may still hold an earlier packet.
  for (int i = 0; i < zeros; ++i, length += 4) put_u32_be_at(out, length, 0u);
  return length;
}

// Takes any identifier and touches only the first byte, so the caller must send just the returned
// length.
std::size_t encode_command(ZDFastIdentifier ident, FastPacketBuffer& out) {
  out[0] = ident.value();
  return 1;
}

// Does not look at the identifier: the caller must already know that the packet carries a float at
// offset 1. An integer field would be reinterpreted as float bits.
std::optional<float> decode_set_point(std::span<const std::uint8_t> packet) {
  if (packet.size() < 5) return std::nullopt;
  return std::bit_cast<float>(get_u32_be(packet, 1));
}

std::optional<PvcValues> decode_pvc(std::span<const std::uint8_t> packet) {
  // The size is tested first, so an empty packet is never indexed. Unlike from_bytes, a short or
  // different packet gives none instead of an exception.
  if (packet.size() < 13 || packet[0] != ZDFastIdentifier::GET_PVC) return std::nullopt;
  return PvcValues{std::bit_cast<float>(get_u32_be(packet, 1)),
                   std::bit_cast<float>(get_u32_be(packet, 5)),
                   std::bit_cast<float>(get_u32_be(packet, 9))};
}

// ---------------------------------------------------------------------------------------------
// Name-case helpers. Device kind names are ASCII; other bytes count as uncased.

namespace {

// Plain range comparisons, so the result does not depend on the locale.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
char to_upper(char c) { return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
char to_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_upper(c);
  return out;
}

}  // namespace

// Needs an underscore and at least one lower-case letter, and no capitals: "abs_encoder" passes,
// while "actuator" and "_1" do not.
bool is_snake_case(std::string_view name) {
  bool cased = false;
  for (char c : name) {
    if (is_upper(c)) return false;
    cased = cased || is_lower(c);
  }
  return cased && name.find('_') != std::string_view::npos;
}

// Decides by the first two letters and the absence of underscores: "AbsEncoder" passes,
// "ABS_ENCODER" fails at its second letter. An empty name throws, and so does a lone capital,
// because there is no second letter to judge; a lone small letter is simply false.
bool is_pascal_case(std::string_view name) {
  if (name.empty()) throw std::out_of_range("name is empty");
  if (!is_upper(name[0])) return false;
  if (name.size() < 2) throw std::out_of_range("name \"" + std::string(name) + "\" has one letter");
  if (!is_lower(name[1])) return false;
  return name.find('_') == std::string_view::npos;
}

// Puts an underscore before each capital, then strips the leading ones: "AbsEncoder" becomes
// "_abs_encoder", then "abs_encoder". Adjacent capitals are split, so "ABCode" gives "a_b_code". A
// name of underscores alone gives an empty string.
std::string pascal_to_snake(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (char c : name) {
    if (is_upper(c)) {
      out += '_';
      out += to_lower(c);
    } else {
      out += c;
    }
  }
  const std::size_t first = out.find_first_not_of('_');
  return first == std::string::npos ? std::string() : out.substr(first);
}

// ---------------------------------------------------------------------------------------------
// Device kinds, states and records.

std::string_view VelmoraServerType::value() const {
  switch (value_) {
    case ACTUATOR:
      return "actuator";
    case ABS_ENCODER:
      return "abs_encoder";
    case CTRL_BOX:
      return "ctrl_box";
  }
  return "?";
}

// from_str compares these texts with an upper-cased key, so they must stay in capitals to be
// found.
std::string_view VelmoraServerType::name() const {
  switch (value_) {
    case ACTUATOR:
      return "ACTUATOR";
    case ABS_ENCODER:
      return "ABS_ENCODER";
    case CTRL_BOX:
      return "CTRL_BOX";
  }
  return "?";
}

// Brings the spellings to one key: "AbsEncoder" goes through "abs_encoder" to "ABS_ENCODER", and
// "abs_encoder" is only upper-cased.
VelmoraServerType VelmoraServerType::from_str(std::string_view name) {
  const std::string left = is_pascal_case(name) ? pascal_to_snake(name) : std::string(name);
  const std::string key = upper(left);
  for (Value v : {ACTUATOR, ABS_ENCODER, CTRL_BOX}) {
    if (VelmoraServerType(v).name() == key) return v;
  }
  try {
    // Thrown and caught at once so that it is the current exception, which throw_with_nested then
    // attaches as the cause.
    throw KeyError(key);
  } catch (const KeyError&) {
    std::throw_with_nested(KeyError("Invalid server type " + left));
  }
}

std::string_view VelmoraServerStatus::value() const {
  return value_ == CONNECTED ? "CONNECTED" : "ERROR";
}

// Case does not matter: "connected" and "CONNECTED" give the same status. Failure is reported as
// in VelmoraServerType::from_str, with the upper-cased key in the nested error.
VelmoraServerStatus VelmoraServerStatus::from_str(std::string_view name) {
  const std::string key = upper(name);
  for (Value v : {CONNECTED, ERROR}) {
    if (VelmoraServerStatus(v).value() == key) return v;
  }
  try {
    throw KeyError(key);
  } catch (const KeyError&) {
    std::throw_with_nested(KeyError("Invalid status " + std::string(name)));
  }
}

std::int64_t VelmoraServer::id() const {
  const std::size_t dot = ip.rfind('.');
  std::string_view part =
      dot == std::string::npos ? std::string_view(ip) : std::string_view(ip).substr(dot + 1);
  std::string_view digits = part;
  // The sign is removed beforehand because from_chars does not accept a plus; a minus is applied
  // again at the return.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    throw std::invalid_argument("device address \"" + ip + "\" does not end in a decimal number");
  }
  return !part.empty() && part.front() == '-' ? -value : value;
}

VelmoraServer VelmoraServer::new_(std::string_view ip, std::string_view type_,
                                  std::string_view status) {
  try {
    const VelmoraServerType type = VelmoraServerType::from_str(type_);
    const VelmoraServerStatus state = VelmoraServerStatus::from_str(status);
    return VelmoraServer(std::string(ip), type, state);
  } catch (const KeyError&) {
    // Either lookup may have failed, so the message names both texts; the nested KeyError tells
    // which one it was.
    std::throw_with_nested(std::invalid_argument("Invalid server type " + std::string(type_) +
                                                 " or status " + std::string(status)));
  }
}

VelmoraServer VelmoraServer::from_dict(const nlohmann::ordered_json& data) {
  // A lambda, so the record is dumped to text only when an error is actually raised.
  const auto missing = [&] { return KeyError("Missing required key in data: " + data.dump()); };
  const auto text_entry = [&](const char* key) -> std::string {
    if (!data.is_object() || !data.contains(key)) throw KeyError(key);
    const auto& value = data.at(key);
    if (!value.is_string()) throw TypeError(std::string("entry \"") + key + "\" is not a text");
    return value.get<std::string>();
  };
  try {
    std::string ip = text_entry("ip");
    const VelmoraServerType type = VelmoraServerType::from_str(text_entry("type"));
    const VelmoraServerStatus status = VelmoraServerStatus::from_str(text_entry("status"));
    return VelmoraServer(std::move(ip), type, status);
  } catch (const KeyError&) {
    // An absent key and an unrecognised type or status both arrive here as KeyError. The nested
    // exception tells them apart.
    std::throw_with_nested(missing());
  }
}

}  // namespace velmora_qvx::sdk::velmora_works
