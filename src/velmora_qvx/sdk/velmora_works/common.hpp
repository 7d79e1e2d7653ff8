// Wire vocabulary of the smart actuators and absolute encoders: port numbers, JSON requests,
// binary fast packets, and the record of a discovered device.
//
// Everything here is a value type or a pure function: no state, no socket, no thread.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "velmora_qvx/sdk/velmora_works/types.hpp"

namespace velmora_qvx::sdk::velmora_works {

// ---------------------------------------------------------------------------------------------
// Ports. COMM and CTRL carry swapped numbers in the two device kinds; FAST is the same.
// JSON requests go to the kind's CTRL port, fast packets to FAST, discovery to 2334.

struct VelmoraActuatorUDPPort {
  static constexpr VelmoraUDPPort COMM = 2333;
  static constexpr VelmoraUDPPort CTRL = 2334;
  static constexpr VelmoraUDPPort FAST = 2335;
};

struct VelmoraEncoderUDPPort {
  static constexpr VelmoraUDPPort COMM = 2334;
  static constexpr VelmoraUDPPort CTRL = 2333;
  static constexpr VelmoraUDPPort FAST = 2335;
};

// ---------------------------------------------------------------------------------------------
// JSON requests.

enum class RequestMethodType { GET, SET };

// "GET" or "SET".
std::string_view to_string(RequestMethodType method);

// One JSON request to a device's CTRL port. The datagram is one line of ASCII JSON whose
// first three entries are "method", "reqTarget" (the path) and "property" (always empty),
// followed by the entries of `data`.
struct ZDProtocol {
  ZDProtocol(RequestMethodType method_, std::string path_ = "", std::string prop_ = "",
             std::optional<nlohmann::ordered_json> data_ = nlohmann::ordered_json::object())
      : method(method_), path(std::move(path_)), prop(std::move(prop_)), data(std::move(data_)) {}

  RequestMethodType method;
  std::string path;
  // Carried by the record only: the request's "property" entry is always the empty text.
  std::string prop;
  // Further entries (a JSON object), or none.
  std::optional<nlohmann::ordered_json> data;

  // The request as an ordered mapping. A data key equal to an earlier one replaces that
  // entry's value in place; new keys are appended. Throws TypeError when `data` is not an
  // object.
  nlohmann::ordered_json serialize_model() const;

  // The datagram: serialize_model() written on one line with ", " and ": " separators and
  // every character outside printable ASCII escaped (see json_text.hpp).
  Bytes encode() const;

  friend bool operator==(const ZDProtocol&, const ZDProtocol&) = default;
};

// ---------------------------------------------------------------------------------------------
// Fast packets.

// The first byte of every fast packet. A member converts implicitly to its number.
class ZDFastIdentifier {
 public:
  enum Value : std::uint8_t {
    ENABLE = 1,
    DISABLE = 2,
    CLEAR_FAULT = 3,
    MODE_POSITION = 4,
    MODE_VELOCITY = 5,
    MODE_TORQUE = 6,
    MODE_CURRENT = 7,
    MODE_PD = 9,
    SET_POSITION = 10,
    SET_VELOCITY = 11,
    SET_TORQUE = 12,
    SET_CURRENT = 13,
    SET_PD = 14,
    GET_PVC = 26,
    GET_ERROR = 27,
  };

  constexpr ZDFastIdentifier(Value v) : value_(v) {}   // NOLINT: members convert implicitly
  constexpr operator Value() const { return value_; }  // NOLINT
  constexpr std::uint8_t value() const { return value_; }
  // The member's name, e.g. "GET_PVC".
  std::string_view name() const;

  // The member of that number; std::invalid_argument when no member has it.
  static ZDFastIdentifier from_value(int value);

 private:
  Value value_;
};

// One payload value of a fast packet: a signed integer (booleans count as integers) or a
// floating-point number. On the wire an integer is a big-endian int32, a floating number a
// big-endian IEEE 754 single. Values compare by number, so 1 equals 1.0.
class FastValue {
 public:
  enum class Kind { INTEGER, FLOATING };

  template <std::integral T>
  constexpr FastValue(T v)  // NOLINT: payloads are written as plain numbers
      : kind_(Kind::INTEGER), integer_(clamp_to_int64(v)) {}
  template <std::floating_point T>
  constexpr FastValue(T v)  // NOLINT
      : kind_(Kind::FLOATING), floating_(static_cast<double>(v)) {}

  Kind kind() const { return kind_; }
  bool is_integer() const { return kind_ == Kind::INTEGER; }
  std::int64_t as_integer() const { return integer_; }
  double as_double() const {
    return kind_ == Kind::INTEGER ? static_cast<double>(integer_) : floating_;
  }

  friend bool operator==(const FastValue& a, const FastValue& b);

 private:
  // Values beyond int64 are kept as int64's extreme, which is outside int32 and so still
  // fails to encode with a range error.
  template <std::integral T>
  static constexpr std::int64_t clamp_to_int64(T v) {
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
      if (v > static_cast<T>(std::numeric_limits<std::int64_t>::max())) {
        return std::numeric_limits<std::int64_t>::max();
      }
    }
    return static_cast<std::int64_t>(v);
  }

  Kind kind_;
  std::int64_t integer_ = 0;
  double floating_ = 0.0;
};

// One binary fast packet: the identifier byte, then one 4-byte big-endian value per payload
// value; no length field, no checksum.
struct ZDFastProtocol {
  ZDFastProtocol(ZDFastIdentifier ident_, std::vector<FastValue> payload_ = {},
                 std::optional<TimestampType> timestamp_ = std::nullopt)
      : ident(ident_), payload(std::move(payload_)), timestamp(timestamp_) {}

  ZDFastIdentifier ident;
  std::vector<FastValue> payload;
  // When the packet was received, if the decoder's caller supplied it; never on the wire.
  std::optional<TimestampType> timestamp;

  // The packet's bytes. An integer outside int32, or a finite floating value too large for
  // single precision, throws std::range_error and produces nothing.
  Bytes encode() const;

  // Decodes a GET_PVC reply (identifier + 3 singles, 13 bytes) or a GET_ERROR reply
  // (identifier + int32, 5 bytes); bytes beyond the layout are ignored. Throws
  // std::out_of_range for empty data, std::invalid_argument "Invalid identifier {n} for
  // payload" for a byte that is no identifier or an identifier that is not one of the two
  // replies, and std::length_error for data shorter than the layout.
  static ZDFastProtocol from_bytes(std::span<const std::uint8_t> data,
                                   std::optional<TimestampType> ts = std::nullopt);

  friend bool operator==(const ZDFastProtocol&, const ZDFastProtocol&) = default;
};

// ---------------------------------------------------------------------------------------------
// Set-point packets, written once for every sender and the simulated devices.
//
// A set packet is its identifier, the value as a single, then zeros up to the packet's length:
// SET_POSITION value 0 0, SET_VELOCITY value 0, SET_TORQUE value, SET_CURRENT value,
// SET_PD value. Encoding goes into a fixed buffer, so a control tick allocates nothing.

// Longest fast packet the link sends or reads: identifier and three values.
inline constexpr std::size_t kMaxFastPacket = 13;
using FastPacketBuffer = std::array<std::uint8_t, kMaxFastPacket>;

// Zeros after the value in a set packet; std::invalid_argument for an identifier that is no
// set packet.
int set_point_trailing_zeros(ZDFastIdentifier set);

// Writes the set packet into `out` and returns its length. Throws std::invalid_argument for an
// identifier that is no set packet. A value that is not a finite single is written as it is:
// callers check their values (the device drops a target that is not a number).
std::size_t encode_set_point(ZDFastIdentifier set, float value, FastPacketBuffer& out);
// A packet without payload (ENABLE, MODE_POSITION, GET_PVC, ...): one byte.
std::size_t encode_command(ZDFastIdentifier ident, FastPacketBuffer& out);

// The value of a received set packet: the first single after the identifier; none when the
// packet carries no value.
std::optional<float> decode_set_point(std::span<const std::uint8_t> packet);

// A GET_PVC reply decoded without allocating: position, velocity, torque. None for any other
// packet, or one shorter than 13 bytes.
struct PvcValues {
  float position = 0.0f;
  float velocity = 0.0f;
  float torque = 0.0f;
};
std::optional<PvcValues> decode_pvc(std::span<const std::uint8_t> packet);

// ---------------------------------------------------------------------------------------------
// Discovered devices.

// The kind of a device. The text form is the value ("abs_encoder").
class VelmoraServerType {
 public:
  enum Value : std::uint8_t { ACTUATOR, ABS_ENCODER, CTRL_BOX };

  constexpr VelmoraServerType(Value v) : value_(v) {}  // NOLINT
  constexpr operator Value() const { return value_; }  // NOLINT
  // "actuator", "abs_encoder", "ctrl_box".
  std::string_view value() const;
  // "ACTUATOR", "ABS_ENCODER", "CTRL_BOX".
  std::string_view name() const;

  // Lenient lookup: a PascalCase name is first turned into snake_case, then the upper-cased
  // text is looked up by member name. Throws KeyError "Invalid server type {name}" (with the
  // name as step one left it), or std::out_of_range for an empty or one-upper-case-letter
  // name.
  static VelmoraServerType from_str(std::string_view name);

  friend bool operator==(VelmoraServerType a, std::string_view text) { return a.value() == text; }

 private:
  Value value_;
};

// A device's state as found at discovery.
class VelmoraServerStatus {
 public:
  enum Value : std::uint8_t { CONNECTED, ERROR };

  constexpr VelmoraServerStatus(Value v) : value_(v) {}  // NOLINT
  constexpr operator Value() const { return value_; }    // NOLINT
  // "CONNECTED", "ERROR" (the value is the name).
  std::string_view value() const;

  // Upper-cases `name` and looks it up; KeyError "Invalid status {name}" otherwise.
  static VelmoraServerStatus from_str(std::string_view name);

  friend bool operator==(VelmoraServerStatus a, std::string_view text) { return a.value() == text; }

 private:
  Value value_;
};

// One discovered device. Records order by id alone and are equal when id and type are equal.
struct VelmoraServer {
  std::string ip;
  VelmoraServerType type;
  VelmoraServerStatus status;
  bool activated = false;
  bool enabled = false;
  std::string name;

  VelmoraServer(std::string ip_, VelmoraServerType type_, VelmoraServerStatus status_)
      : ip(std::move(ip_)), type(type_), status(status_) {}

  // The decimal value of the part of `ip` after its last '.', computed at every access
  // (leading zeros allowed). Throws std::invalid_argument when that part is not a number.
  std::int64_t id() const;

  // Builds a record from three texts. A kind or state that is no member throws
  // std::invalid_argument "Invalid server type {type_} or status {status}" with the KeyError
  // nested; other failures of the lookups pass through.
  static VelmoraServer new_(std::string_view ip, std::string_view type_, std::string_view status);

  // Builds a record from the entries "ip", "type" and "status". A missing entry, or a kind or
  // state that is no member, throws KeyError "Missing required key in data: {data}".
  static VelmoraServer from_dict(const nlohmann::ordered_json& data);

  friend bool operator<(const VelmoraServer& a, const VelmoraServer& b) { return a.id() < b.id(); }
  friend bool operator==(const VelmoraServer& a, const VelmoraServer& b) {
    return a.id() == b.id() && a.type == b.type;
  }
};

// Name-case helpers (ASCII letters are the cased characters).
bool is_snake_case(std::string_view name);
// Throws std::out_of_range for the empty name and for a single upper-case letter.
bool is_pascal_case(std::string_view name);
std::string pascal_to_snake(std::string_view name);

}  // namespace velmora_qvx::sdk::velmora_works
