// A loopback socket that stands where a hand or an actuator would be and keeps what it is
// sent, so a test sees the exact bytes on the wire.
#pragma once

#include <optional>
#include <string>

#include "velmora_qvx/actuator/hand_network.hpp"
#include "velmora_qvx/sdk/velmora_works/udp_socket.hpp"

namespace velmora_test {

namespace vw = velmora_qvx::sdk::velmora_works;

class Capture {
 public:
  explicit Capture(std::string ip = "127.0.0.1") : ip_(std::move(ip)) {
    sock_.bind(ip_, 0);
    port_ = sock_.local_endpoint().port;
  }

  const std::string& ip() const { return ip_; }
  vw::VelmoraUDPPort port() const { return port_; }

  // Hand settings whose two ports both lead here.
  velmora_qvx::actuator::HandNetwork network() const {
    velmora_qvx::actuator::HandNetwork n;
    n.address_map = {};
    n.ctrl_port = port_;
    n.comm_port = port_;
    n.broadcast_ip = ip_;
    return n;
  }

  // The next datagram, waiting at most `timeout_s`.
  std::optional<vw::QueuedMsgType> next(double timeout_s = 1.0) {
    if (sock_.wait(timeout_s) != vw::UdpSocket::Wait::READABLE) return std::nullopt;
    return sock_.try_receive();
  }

  // Answers `to` from this socket.
  void reply(const vw::Bytes& data, const vw::IpPortAddrType& to) { sock_.send_to(data, to); }

 private:
  std::string ip_;
  vw::UdpSocket sock_;
  vw::VelmoraUDPPort port_ = 0;
};

// "EB 90 01" -> bytes.
inline vw::Bytes hex(std::string_view text) {
  vw::Bytes out;
  int nibbles = 0;
  unsigned value = 0;
  for (const char c : text) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (v < 0) continue;
    value = value * 16 + static_cast<unsigned>(v);
    if (++nibbles == 2) {
      out.push_back(static_cast<std::uint8_t>(value));
      nibbles = 0;
      value = 0;
    }
  }
  return out;
}

inline std::string to_hex(const vw::Bytes& data) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (const auto b : data) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace velmora_test
