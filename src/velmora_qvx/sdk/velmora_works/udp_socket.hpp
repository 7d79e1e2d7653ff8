// A small RAII IPv4 datagram socket for the device link. Destinations are robot addresses:
// the socket maps them to wire addresses through its address map, and maps the senders of
// received datagrams back, so callers never see the simulation's loopback addresses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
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

// ---------------------------------------------------------------------------------------------
// Resolved endpoints and batched I/O, for paths that run every control tick.

// A robot endpoint resolved once: mapped to the wire, parsed, checked by the loopback guard.
struct WireEndpoint {
  sockaddr_in address{};
};
// The wire address as one number: IPv4 address and port (host order), for lookups.
std::uint64_t wire_key(const WireEndpoint& endpoint);
std::uint64_t wire_key(const sockaddr_in& address);
// The endpoint of a wire key (the sender of a received datagram, to answer it).
WireEndpoint wire_endpoint(std::uint64_t key);

// Datagrams of up to kMaxBatchedDatagram bytes, queued to leave in one system call.
inline constexpr std::size_t kMaxBatchedDatagram = 16;
class SendBatch {
 public:
  static constexpr std::size_t kCapacity = 128;

  // Copies the datagram in; false (nothing queued) when the batch is full or the datagram is
  // longer than kMaxBatchedDatagram.
  bool add(std::span<const std::uint8_t> data, const WireEndpoint& to);
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  bool full() const { return count_ == kCapacity; }
  void clear() { count_ = 0; }

 private:
  friend class UdpSocket;
  std::array<std::array<std::uint8_t, kMaxBatchedDatagram>, kCapacity> data_{};
  std::array<std::size_t, kCapacity> size_{};
  std::array<sockaddr_in, kCapacity> to_{};
  std::array<mmsghdr, kCapacity> headers_{};
  std::array<iovec, kCapacity> vectors_{};
  std::size_t count_ = 0;
};

// Room for the datagrams one system call reads.
class ReceiveBatch {
 public:
  static constexpr std::size_t kCapacity = 64;

  struct Datagram {
    std::uint64_t key;  // wire_key of the sender
    std::span<const std::uint8_t> data;
  };
  std::size_t count() const { return count_; }
  Datagram datagram(std::size_t i) const {
    return {wire_key(from_[i]), std::span<const std::uint8_t>(data_[i].data(), size_[i])};
  }
  // Wall-clock time of the read.
  TimestampType timestamp() const { return timestamp_; }
  void clear() { count_ = 0; }

 private:
  friend class UdpSocket;
  std::array<std::array<std::uint8_t, kMaxDatagram>, kCapacity> data_{};
  std::array<std::size_t, kCapacity> size_{};
  std::array<sockaddr_in, kCapacity> from_{};
  std::array<mmsghdr, kCapacity> headers_{};
  std::array<iovec, kCapacity> vectors_{};
  std::size_t count_ = 0;
  TimestampType timestamp_ = 0.0;
};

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
  // Binds to a local wire address and port (0: chosen by the system). A socket that sends
  // unbound is bound at its first datagram: to 127.0.0.1 when that datagram goes to loopback,
  // as the system would bind it otherwise (every interface), so a client of simulated devices
  // holds no port on the machine's networks.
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

  // A robot endpoint resolved for sending: mapped, parsed and (with `check_guard`) checked by
  // the loopback guard. Throws as send_to does.
  WireEndpoint resolve(const IpPortAddrType& to, bool check_guard = true) const;
  // Sends one datagram to a resolved endpoint. Throws std::system_error when the system
  // refuses.
  void send_to(std::span<const std::uint8_t> data, const WireEndpoint& to);
  // Sends every queued datagram in as few system calls as possible and empties the batch.
  // Returns how many the system refused (each is skipped; the rest still go).
  std::size_t send_batch(SendBatch& batch);
  // Reads, without waiting, as many waiting datagrams as the batch holds (senders stay wire
  // addresses); returns how many. Throws std::system_error on failure.
  std::size_t receive_many(ReceiveBatch& batch);
  // The robot endpoint of a sender's wire key (as received by receive_many).
  IpPortAddrType robot_endpoint(std::uint64_t key) const;

  void close();
  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The local wire endpoint the socket is bound to.
  IpPortAddrType local_endpoint() const;
  const AddressMap& address_map() const { return map_; }

 private:
  void bind_before_first_send(const sockaddr_in& to);

  int fd_ = -1;
  AddressMap map_;
  std::atomic<bool> bound_{false};
  std::mutex bind_mutex_;
};

}  // namespace velmora_qvx::sdk::velmora_works
