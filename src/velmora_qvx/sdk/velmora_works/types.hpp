// Value types shared by the whole device link: bytes, endpoints, timestamps, queue items.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_qvx::sdk::velmora_works {

using Bytes = std::vector<std::uint8_t>;

// A device port. The port constants of both device kinds are plain numbers of this type, so a
// constant and its number denote the same port.
using VelmoraUDPPort = std::uint16_t;

// A device endpoint: IPv4 address in dotted-decimal text and port number. Endpoints are equal
// when both the address text and the port number are equal.
struct IpPortAddrType {
  std::string ip;
  VelmoraUDPPort port = 0;

  friend bool operator==(const IpPortAddrType&, const IpPortAddrType&) = default;
  friend auto operator<=>(const IpPortAddrType&, const IpPortAddrType&) = default;

  // The endpoint as the device link writes it in messages: ('192.168.137.10', 2335).
  std::string to_string() const;

  // Splits "ip:port" at ':' into exactly two parts; the port must be a decimal number that
  // fits a port. Throws std::invalid_argument otherwise.
  static IpPortAddrType parse(std::string_view text);
};

// Seconds since the Unix epoch (wall clock) at which a datagram was queued or received.
using TimestampType = double;

// One queue item: payload, endpoint (destination when queued for sending, sender when
// received) and the time of queuing or receipt.
struct QueuedMsgType {
  Bytes data;
  IpPortAddrType addr;
  TimestampType timestamp = 0.0;
};

// Current wall-clock time as a TimestampType.
TimestampType wall_time_now();

// Bytes of a text, and text of bytes (no decoding or validation).
inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string to_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace velmora_qvx::sdk::velmora_works

template <>
struct std::hash<velmora_qvx::sdk::velmora_works::IpPortAddrType> {
  std::size_t operator()(const velmora_qvx::sdk::velmora_works::IpPortAddrType& a) const noexcept {
    return std::hash<std::string>{}(a.ip) * 31u + a.port;
  }
};
