// The VXP hand's wire formats, as pure functions (no socket, no log), so that every byte can be
// tested against the hand's documented frames and the parsers fuzzed.
//
//   control port: [0x01][code][0x00][finger id][big-endian float32 ...], no length, no checksum
//   communication port: one-byte queries answered by ASCII text, each number followed by one
//     blank; configuration frames [0x21..0x26][bytes]; discovery "broadcast" answered by JSON
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_qvx/sdk/velmora_works/types.hpp"

namespace velmora_qvx::actuator::vxp {

using sdk::velmora_works::Bytes;

// ---- control-port command codes ----
enum class Command : std::uint8_t {
  CALIBRATION = 0x01,
  SET_ANGLE = 0x02,
  SET_VELOCITY = 0x03,
  SET_CURRENT = 0x04,
  SET_POS_PID = 0x05,
  SET_VELOCITY_PID = 0x06,
  SET_CURRENT_PID = 0x07,
  SET_POS_LIMIT = 0x08,
  SET_VELOCITY_LIMIT = 0x09,
  SET_CURRENT_LIMIT = 0x0A,
  RESET_PID_DEFAULT = 0x0B,
  SET_ANGLE_ALL = 0x11,
  SET_VELOCITY_ALL = 0x12,
  SET_CURRENT_ALL = 0x13,
  SET_PWM = 0x14,
  SET_FORCE = 0x15,
  SET_PD_CONTROL = 0x21,
  CLEAN_ERROR = 0xF1,
};

// ---- communication-port query codes ----
enum class Query : std::uint8_t {
  CNT = 1,
  ANGLE = 2,
  VELOCITY = 3,
  CURRENT = 4,
  STATUS = 5,
  ERROR_CODE = 6,
  POS_PID = 8,
  VELOCITY_PID = 9,
  CURRENT_PID = 10,
  POS_LIMITED = 11,
  VELOCITY_LIMITED = 12,
  CURRENT_LIMITED = 13,
  FIRMWARE_VERSION = 14,
};

// ---- communication-port configuration frames (first byte) ----
enum class Config : std::uint8_t {
  SET_HAND = 0x21,
  SET_TYPE = 0x22,
  SET_IP = 0x23,
  SET_MAC = 0x24,
  SET_SN = 0x25,
  RESET = 0x26,
};

inline constexpr std::size_t kFingers = 6;
inline constexpr std::string_view kDiscoveryRequest = "broadcast";

// A finger id as the hand reads it: truncated toward zero, then one unsigned byte. Throws
// std::out_of_range outside 0..255 and std::invalid_argument for NaN or infinity.
std::uint8_t finger_id(double id);
// An integer id written unchanged; std::out_of_range outside 0..255.
std::uint8_t finger_id(long long id);

// A value as a single-precision float: the nearest single. A finite value too large for a
// single throws std::overflow_error; infinity and NaN pass as such.
float to_float32(double value);

// [0x01][code] (calibration, default gains).
Bytes short_frame(Command code);
// [0x01][code][0][id] followed by the values as big-endian singles.
Bytes command_frame(Command code, std::uint8_t id, std::span<const double> values);

// Query reply parsing: the bytes before each blank form a token; whatever follows the last
// blank is ignored; no reply parses to nothing. A token that does not convert throws
// std::invalid_argument naming it ("invalid literal for int() with base 10: '1.0'").
std::vector<long long> string2int(std::optional<std::span<const std::uint8_t>> val);
std::vector<double> string2float(std::optional<std::span<const std::uint8_t>> val);

// [first][a][b][c][d] from dotted text of exactly four decimal numbers 0..255 (blanks around a
// number allowed). Throws std::invalid_argument with the reason otherwise.
Bytes dotted_frame(Config first, std::string_view text);
// [0x21] and exactly 16 name bytes: the UTF-8 text cut to 16 or padded with zero bytes.
Bytes set_hand_frame(std::string_view name);

// The hand model announced by a discovery answer: the "type" member of a JSON object. Throws
// std::invalid_argument when the answer is not JSON, not an object or has no text "type".
std::string discovery_type(std::span<const std::uint8_t> answer);
// Whether a model is a VXP hand ("VXP-6R" right, "VXP-6L" left).
bool is_vxp_model(std::string_view type);

}  // namespace velmora_qvx::actuator::vxp
