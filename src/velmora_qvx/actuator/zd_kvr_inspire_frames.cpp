/*
 * Builds request frames and takes replies apart, without keeping any state. The read, write and
 * command builders prepare the data bytes and leave header, length and checksum to request. On the
 * way back, answers matches a reply to its request before decode_values splits it, while
 * decode_six_words_checked verifies length and checksum itself.
 */
#include "velmora_qvx/actuator/zd_kvr_inspire_frames.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace velmora_qvx::actuator::inspire {

namespace {

std::uint8_t byte_field(long long value, const char* what) {
  if (value < 0 || value > 255) {
    throw std::out_of_range(std::string(what) + " " + std::to_string(value) +
                            " does not fit one byte (0..255)");
  }
  return static_cast<std::uint8_t>(value);
}

// Finiteness is tested first because NaN compares false with both bounds and would slip through to
// the cast. Truncation precedes the range test, so 32767.9 is accepted as 32767.
std::int16_t short_value(double value) {
  if (!std::isfinite(value)) throw std::invalid_argument("register value is not a number");
  const double t = std::trunc(value);
  if (t < -32768.0 || t > 32767.0) {
    throw std::out_of_range("register value " + std::to_string(static_cast<long long>(t)) +
                            " is outside -32768..32767");
  }
  return static_cast<std::int16_t>(t);
}

}  // namespace

std::uint8_t checksum(std::span<const std::uint8_t> bytes) {
  unsigned sum = 0;
  for (const auto b : bytes) sum += b;
  return static_cast<std::uint8_t>(sum & 0xFF);
}

Bytes request(const FrameHead& head, std::uint16_t address, std::span<const std::uint8_t> data) {
  Bytes out;
  out.reserve(8 + data.size());
  out.push_back(byte_field(head.head1, "frame head"));
  out.push_back(byte_field(head.head2, "frame head"));
  out.push_back(byte_field(head.id, "hand ID"));
  // The length counts command, two address bytes and data: 4 for a read, 15 for six values. More
  // than 252 data bytes throw here.
  out.push_back(byte_field(static_cast<long long>(3 + data.size()), "frame length"));
  out.push_back(byte_field(head.command, "command"));
  out.push_back(static_cast<std::uint8_t>(address & 0xFF));
  out.push_back(static_cast<std::uint8_t>(address >> 8));
  out.insert(out.end(), data.begin(), data.end());
  // Skips the two head bytes, so the sum starts at the hand ID.
  out.push_back(checksum(std::span<const std::uint8_t>(out).subspan(2)));
  return out;
}

Bytes read_request(const FrameHead& head, std::uint16_t address, std::uint8_t count) {
  const std::uint8_t data[1] = {count};
  return request(head, address, data);
}

Bytes write_request(const FrameHead& head, std::uint16_t address, std::span<const double> values) {
  if (values.size() < 6) {
    throw std::out_of_range("six values are needed, " + std::to_string(values.size()) + " given");
  }
  std::uint8_t data[12];
  for (std::size_t i = 0; i < 6; ++i) {
    // Going through uint16_t gives the two's complement bits, low byte first: 1000 becomes E8 03
    // and -1 becomes FF FF.
    const auto v = static_cast<std::uint16_t>(short_value(values[i]));
    data[2 * i] = static_cast<std::uint8_t>(v & 0xFF);
    data[2 * i + 1] = static_cast<std::uint8_t>(v >> 8);
  }
  return request(head, address, data);
}

Bytes command_request(const FrameHead& head, std::uint16_t address, std::uint8_t value) {
  const std::uint8_t data[1] = {value};
  return request(head, address, data);
}

bool answers(std::span<const std::uint8_t> request, std::span<const std::uint8_t> reply) {
  // Guards the indexing below, for the request as well as the reply.
  if (reply.size() < 6 || request.size() < 6) return false;
  return reply[4] == request[4] && reply[5] == request[5];
}

std::optional<ValueType> value_type(std::string_view type) {
  if (type == "6short") return ValueType::SHORT6;
  if (type == "6byte") return ValueType::BYTE6;
  return std::nullopt;
}

std::vector<int> decode_values(std::span<const std::uint8_t> reply, ValueType type) {
  // Values start at offset 7 and stop before the last byte (the checksum of a whole reply).
  std::vector<int> out;
  const std::size_t n = reply.size();
  if (type == ValueType::SHORT6) {
    // A 20-byte reply gives offsets 7 to 17, six values; a 7-byte one gives none.
    for (std::size_t i = 7; i + 1 < n; i += 2) {
      const auto raw = static_cast<std::uint16_t>(reply[i] | (reply[i + 1] << 8));
      // The cast back to int16_t restores the sign: FF FF reads -1.
      out.push_back(static_cast<std::int16_t>(raw));
    }
  } else {
    for (std::size_t i = 7; i + 1 < n; ++i) out.push_back(reply[i]);
  }
  return out;
}

std::vector<int> decode_six_words_checked(std::span<const std::uint8_t> reply) {
  if (reply.size() < 20) {
    throw std::length_error("reply of " + std::to_string(reply.size()) + " bytes, 20 are needed");
  }
  // 17 bytes from offset 2 run from the hand ID to the last data byte at 18; byte 19 is the
  // checksum.
  if (checksum(reply.subspan(2, 17)) != reply[19]) throw std::runtime_error("Checksum mismatch");
  std::vector<int> out;
  out.reserve(6);
  for (std::size_t k = 0; k < 6; ++k) {
    out.push_back(reply[7 + 2 * k] | (reply[8 + 2 * k] << 8));
  }
  return out;
}

}  // namespace velmora_qvx::actuator::inspire
