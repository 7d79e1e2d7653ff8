// A small RAII IPv4 datagram socket for the device link. Destinations are robot addresses:
// the socket maps them to wire addresses through its address map, and maps the senders of
// received datagrams back, so callers never see the simulation's loopback addresses.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "velmora_qvx/sdk/velmora_works/address_map.hpp"
#include "velmora_qvx/sdk/velmora_works/types.hpp"

namespace velmora_qvx::sdk::velmora_works {

// Largest datagram the device link reads; longer ones are cut to this size.
inline constexpr std::size_t kMaxDatagram = 1024;

// Whether this process may send only to 127.0.0.0/8. True in test and benchmark builds
// (targets compiled with VELMORA_LOOPBACK_ONLY), false otherwise.
bool loopback_only();

// Throws ZDException when this process may send only to loopback and `wire_ip` is not in
// 127.0.0.0/8, and std::invalid_argument when `wire_ip` is not a dotted-decimal IPv4 address.
void check_destination(const std::string& wire_ip);

class UdpSocket {
 public:
  enum class Wait { READABLE, TIMEOUT, WOKEN };

  // Opens the socket; throws std::system_error when the system refuses.
  explicit UdpSocket(AddressMap map = {});
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  void set_broadcast(bool on);
  void set_reuse_address(bool on);
  // Binds to a local wire address and port (0: chosen by the system).
  void bind(const std::string& wire_ip, std::uint16_t port);

  // Sends one datagram to a robot endpoint. Throws std::invalid_argument for an address that
  // is not IPv4, ZDException when the loopback guard refuses it, std::system_error when the
  // system does.
  void send_to(std::span<const std::uint8_t> data, const IpPortAddrType& to);

  // Waits until a datagram can be read, `timeout_s` passes (negative: no limit) or `wake_fd`
  // becomes readable. Throws std::system_error on failure.
  Wait wait(double timeout_s, int wake_fd = -1) const;

  // Reads one datagram without waiting, with its sender (robot address) and time of receipt;
  // none when nothing is waiting. Throws std::system_error on failure.
  std::optional<QueuedMsgType> try_receive(std::size_t max_size = kMaxDatagram);

  void close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The local wire endpoint the socket is bound to.
  IpPortAddrType local_endpoint() const;
  const AddressMap& address_map() const { return map_; }

 private:
  int fd_ = -1;
  AddressMap map_;
};

}  // namespace velmora_qvx::sdk::velmora_works
