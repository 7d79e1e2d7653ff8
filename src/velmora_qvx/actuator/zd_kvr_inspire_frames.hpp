// The Inspire hand's register frames, as pure functions shared by the hand client and the hand
// actuator (no socket, no log), so every byte can be tested and the parsers fuzzed.
//
//   request  EB 90 | id | len | cmd | addr lo | addr hi | data (k bytes) | checksum
//   reply    90 EB | id | len | cmd | addr lo | addr hi | data (k bytes) | checksum
//
// Multi-byte fields are little-endian; len = 1 + 2 + k; the checksum is the low byte of the
// sum of every byte from the hand id to the last data byte.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velmora_qvx/sdk/velmora_works/types.hpp"

namespace velmora_qvx::actuator::inspire {

using sdk::velmora_works::Bytes;

inline constexpr std::uint8_t kSendHead1 = 0xEB;
inline constexpr std::uint8_t kSendHead2 = 0x90;
inline constexpr std::uint8_t kReceiveHead1 = 0x90;
inline constexpr std::uint8_t kReceiveHead2 = 0xEB;
inline constexpr std::uint8_t kCmdRead = 0x11;
inline constexpr std::uint8_t kCmdWrite = 0x12;

// ---- registers (byte addresses) ----
namespace reg {
inline constexpr std::uint16_t POS_SET = 1474;
inline constexpr std::uint16_t ANGLE_SET = 1486;
inline constexpr std::uint16_t FORCE_SET = 1498;
inline constexpr std::uint16_t SPEED_SET = 1522;
inline constexpr std::uint16_t POS_ACT = 1534;
inline constexpr std::uint16_t ANGLE_ACT = 1546;
inline constexpr std::uint16_t FORCE_ACT = 1582;
inline constexpr std::uint16_t CURRENT = 1594;
inline constexpr std::uint16_t ERROR = 1606;
inline constexpr std::uint16_t STATUS = 1612;
inline constexpr std::uint16_t TEMP = 1618;
inline constexpr std::uint16_t CURRENT_LIMIT = 1020;
inline constexpr std::uint16_t DEFAULT_SPEED_SET = 1032;
inline constexpr std::uint16_t DEFAULT_FORCE_SET = 1044;
inline constexpr std::uint16_t CLEAR_ERROR = 1004;
inline constexpr std::uint16_t SAVE = 1005;
inline constexpr std::uint16_t RESET_PARA = 1006;
inline constexpr std::uint16_t GESTURE_FORCE_CLB = 1009;
}  // namespace reg

// The head fields a frame is built from. They are ints, not bytes, because a caller may set
// them to anything: a field outside 0..255 fails the packing.
struct FrameHead {
  long long head1 = kSendHead1;
  long long head2 = kSendHead2;
  long long id = 1;
  long long command = kCmdRead;
};

// Low byte of the sum of `bytes`.
std::uint8_t checksum(std::span<const std::uint8_t> bytes);

// A complete request with `data` after the address. Throws std::out_of_range when a head
// field lies outside 0..255.
Bytes request(const FrameHead& head, std::uint16_t address, std::span<const std::uint8_t> data);
// Read of `count` register bytes (9 bytes).
Bytes read_request(const FrameHead& head, std::uint16_t address, std::uint8_t count);
// Write of six signed 16-bit values (20 bytes): the first six of `values`, each truncated
// toward zero. Throws std::out_of_range for fewer than six values or one outside -32768..32767,
// std::invalid_argument for NaN or infinity; nothing is built then.
Bytes write_request(const FrameHead& head, std::uint16_t address, std::span<const double> values);
// One-byte command write (9 bytes).
Bytes command_request(const FrameHead& head, std::uint16_t address, std::uint8_t value);

// Whether `reply` answers `request`: it is at least 6 bytes long and echoes the request's
// command and register address low byte (bytes 4 and 5).
bool answers(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply);

enum class ValueType { SHORT6, BYTE6 };
// "6short" or "6byte"; none for any other text.
std::optional<ValueType> value_type(std::string_view type);

// The data of a reply: signed 16-bit values at offsets 7, 9, ... (SHORT6) or bytes at 7, 8, ...
// (BYTE6), below the checksum byte. As many values as the reply holds.
std::vector<int> decode_values(std::span<const std::uint8_t> reply, ValueType type);

// A reply to a read of six 16-bit registers, checked by its checksum: the six values, unsigned
// (FF FF reads 65535). Only the first 20 bytes count. Throws std::length_error for fewer than 20
// bytes and std::runtime_error "Checksum mismatch".
std::vector<int> decode_six_words_checked(std::span<const std::uint8_t> reply);

}  // namespace velmora_qvx::actuator::inspire
