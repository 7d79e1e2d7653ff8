// The UDP transport of the dexterous-hand clients: the hands' port numbers, one socket wrapper
// per client, and two small helpers over a plain socket (a synchronous sender and a receive
// thread that prints where datagrams come from). No framing: what goes in goes out as one
// datagram, what comes back is one datagram.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>

#include "velmora_qvx/sdk/velmora_works/address_map.hpp"
#include "velmora_qvx/sdk/velmora_works/exchange.hpp"
#include "velmora_qvx/sdk/velmora_works/types.hpp"
#include "velmora_qvx/sdk/velmora_works/udp_socket.hpp"

namespace velmora_qvx::actuator {

using sdk::velmora_works::AddressMap;
using sdk::velmora_works::Bytes;
using sdk::velmora_works::IpPortAddrType;
using sdk::velmora_works::VelmoraUDPPort;

// The port numbers on which a hand listens. Control is 2333 and communication 2334: the
// reverse of the smart actuators' naming of the same numbers.
struct KVRPort {
  static constexpr VelmoraUDPPort PORT_CTRL = 2333;
  static constexpr VelmoraUDPPort PORT_COMM = 2334;
  static constexpr VelmoraUDPPort PORT_FAST = 2335;
};

// A receive that waited its whole time-out: a kind of its own, so callers tell it apart from
// other socket failures ("timed out", as the system words it).
class KVRTimeoutError : public std::runtime_error {
 public:
  KVRTimeoutError() : std::runtime_error("timed out") {}
};

// A receive on a non-blocking socket (time-out 0) with nothing waiting.
class KVRWouldBlockError : public std::runtime_error {
 public:
  KVRWouldBlockError() : std::runtime_error("Resource temporarily unavailable") {}
};

// Receive buffer of every hand socket.
inline constexpr int kKVRReceiveBuffer = 524288;

class KVRSocket {
 public:
  // Opens an IPv4 datagram socket: receive time-out `timeout_time` seconds (none: no limit;
  // 0: non-blocking), broadcast on, a 512 KiB receive buffer; not connected, and bound only at
  // its first send (to loopback when that goes to loopback).
  // `address_map` sends robot addresses to the wire (and senders back). Writes one debug line.
  // Throws std::system_error when the system refuses.
  explicit KVRSocket(std::string server_ip = "0.0.0.0",
                     std::optional<double> timeout_time = std::nullopt,
                     std::string broadcast_network = "192.168.137.255", bool flag_debug = false,
                     AddressMap address_map = {});
  ~KVRSocket();
  KVRSocket(const KVRSocket&) = delete;
  KVRSocket& operator=(const KVRSocket&) = delete;

  const std::string server_ip;
  const std::optional<double> timeout_time;
  const std::string broadcast_network;
  const bool flag_debug;
  // The socket itself; a caller may bind it before the first send.
  sdk::velmora_works::UdpSocket socket;

  // Sends `data` as one datagram to a robot endpoint; returns the bytes sent. Socket errors
  // (and the loopback guard's refusal) reach the caller.
  std::size_t send_to(std::span<const std::uint8_t> data, const IpPortAddrType& address);

  // Waits for the next datagram (from anyone) and returns at most `size` bytes of it with its
  // sender; the rest of a longer datagram is lost. Throws KVRTimeoutError after the time-out,
  // KVRWouldBlockError on a non-blocking socket with nothing waiting, std::system_error on
  // other failures. The socket stays usable.
  std::pair<Bytes, IpPortAddrType> recv_from(std::size_t size);

  // The replies of request/reply exchanges on this socket, filed per sender (see the device
  // link's exchange). Made at the first use.
  sdk::velmora_works::ReplyInbox& inbox();

  void start() {}
  void stop() {}

 private:
  std::unique_ptr<sdk::velmora_works::ReplyInbox> inbox_;
};

// Sends on a socket it does not own, in the caller's thread, whatever its alive flag holds.
class SendThread {
 public:
  explicit SendThread(KVRSocket& sock) : sock_(sock) {}
  void start() { is_alive_ = true; }
  void stop() { is_alive_ = false; }
  bool is_alive() const { return is_alive_; }
  // Throws what the socket throws.
  void send(std::span<const std::uint8_t> data, const IpPortAddrType& address);

 private:
  KVRSocket& sock_;
  bool is_alive_ = false;
};

// Reads a socket it does not own on a thread of its own and prints, for each datagram from a
// hand port, where it came from. Stopping is never lost: a stop before start keeps the thread
// from looping at all, and the loop notices a stop within a short slice even on a socket
// without time-out.
class ReceiveThread {
 public:
  explicit ReceiveThread(KVRSocket& sock, std::string name = "UDPReceiveThread");
  ~ReceiveThread();  // stop() and join()
  ReceiveThread(const ReceiveThread&) = delete;
  ReceiveThread& operator=(const ReceiveThread&) = delete;

  // Starts the loop on a new thread; a second start throws std::logic_error.
  void start();
  void join();
  void stop();           // "Stop the thread."
  bool stopped() const;  // "Whether the thread is stopped."
  const std::string& name() const { return name_; }

  // Prints "recv from <address> <port> <data as b'...'>" for a datagram from a hand port;
  // nothing for other ports.
  static void parse(std::span<const std::uint8_t> recv_data, const IpPortAddrType& recv_address);

  // Counts loop passes and prints "Receive frequency: <n>" once a second.
  bool check_frequency = false;

 private:
  void run(std::stop_token token);

  KVRSocket& sock_;
  std::string name_;
  std::stop_source stop_;
  std::jthread thread_;
  bool started_ = false;
};

}  // namespace velmora_qvx::actuator
