#include "velmora_qvx/sdk/velmora_works/udp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <system_error>

#include "velmora_qvx/sdk/velmora_works/errors.hpp"

// Defined weak here and overridden in builds that may send only to loopback.
bool velmora_loopback_only_build();

namespace velmora_qvx::sdk::velmora_works {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::system_category(), what);
}

sockaddr_in make_address(const std::string& ip, std::uint16_t port) {
  const auto parsed = parse_ipv4(ip);
  if (!parsed) throw std::invalid_argument("\"" + ip + "\" is not an IPv4 address");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(*parsed);
  return sa;
}

}  // namespace

bool loopback_only() { return velmora_loopback_only_build(); }

void check_destination(const std::string& wire_ip) {
  if (!parse_ipv4(wire_ip))
    throw std::invalid_argument("\"" + wire_ip + "\" is not an IPv4 address");
  if (loopback_only() && !is_loopback_ipv4(wire_ip)) {
    throw ZDException("refusing to send to " + wire_ip +
                      ": this build sends only to 127.0.0.0/8 (map the robot's addresses to "
                      "loopback in device_link.address_map)");
  }
}

UdpSocket::UdpSocket(AddressMap map) : map_(std::move(map)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw_errno("socket");
}

UdpSocket::~UdpSocket() { close(); }

void UdpSocket::set_broadcast(bool on) {
  const int v = on ? 1 : 0;
  if (::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &v, sizeof v) != 0) throw_errno("SO_BROADCAST");
}

void UdpSocket::set_reuse_address(bool on) {
  const int v = on ? 1 : 0;
  if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &v, sizeof v) != 0) throw_errno("SO_REUSEADDR");
}

void UdpSocket::bind(const std::string& wire_ip, std::uint16_t port) {
  const sockaddr_in sa = make_address(wire_ip, port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    throw_errno("bind " + wire_ip + ":" + std::to_string(port));
  }
  bound_.store(true, std::memory_order_release);
}

void UdpSocket::bind_before_first_send(const sockaddr_in& to) {
  if (bound_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(bind_mutex_);
  if (bound_.load(std::memory_order_relaxed)) return;
  if ((ntohl(to.sin_addr.s_addr) >> 24) == 127) {
    bind("127.0.0.1", 0);
  } else {
    bound_.store(true, std::memory_order_release);  // the system binds it at this send
  }
}

void UdpSocket::send_to(std::span<const std::uint8_t> data, const IpPortAddrType& to) {
  const std::string wire_ip = map_.to_wire(to.ip);
  check_destination(wire_ip);
  const sockaddr_in sa = make_address(wire_ip, to.port);
  bind_before_first_send(sa);
  const ssize_t n =
      ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (n < 0) throw_errno("sendto " + IpPortAddrType{wire_ip, to.port}.to_string());
}

UdpSocket::Wait UdpSocket::wait(double timeout_s, int wake_fd) const {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
  const nfds_t count = wake_fd >= 0 ? 2 : 1;
  timespec ts{};
  timespec* tsp = nullptr;
  if (timeout_s >= 0.0 && std::isfinite(timeout_s)) {
    ts.tv_sec = static_cast<time_t>(timeout_s);
    ts.tv_nsec = static_cast<long>((timeout_s - static_cast<double>(ts.tv_sec)) * 1e9);
    tsp = &ts;
  }
  for (;;) {
    const int r = ::ppoll(fds, count, tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw_errno("poll");
    }
    if (r == 0) return Wait::TIMEOUT;
    if (count == 2 && fds[1].revents != 0) return Wait::WOKEN;
    if (fds[0].revents & POLLNVAL) throw std::system_error(EBADF, std::system_category(), "poll");
    return Wait::READABLE;
  }
}

std::optional<QueuedMsgType> UdpSocket::try_receive(std::size_t max_size) {
  std::uint8_t buf[kMaxDatagram];
  const std::size_t size = max_size < sizeof buf ? max_size : sizeof buf;
  sockaddr_in from{};
  socklen_t from_len = sizeof from;
  for (;;) {
    const ssize_t n =
        ::recvfrom(fd_, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      throw_errno("recvfrom");
    }
    QueuedMsgType msg;
    msg.timestamp = wall_time_now();
    msg.data.assign(buf, buf + n);
    msg.addr.ip = map_.to_robot(format_ipv4(ntohl(from.sin_addr.s_addr)));
    msg.addr.port = ntohs(from.sin_port);
    return msg;
  }
}

// ---------------------------------------------------------------------------------------------
// Resolved endpoints and batched I/O.

std::uint64_t wire_key(const sockaddr_in& a) {
  return (std::uint64_t{ntohl(a.sin_addr.s_addr)} << 16) | ntohs(a.sin_port);
}

std::uint64_t wire_key(const WireEndpoint& endpoint) { return wire_key(endpoint.address); }

WireEndpoint wire_endpoint(std::uint64_t key) {
  WireEndpoint endpoint;
  endpoint.address.sin_family = AF_INET;
  endpoint.address.sin_addr.s_addr = htonl(static_cast<std::uint32_t>(key >> 16));
  endpoint.address.sin_port = htons(static_cast<std::uint16_t>(key & 0xFFFF));
  return endpoint;
}

bool SendBatch::add(std::span<const std::uint8_t> data, const WireEndpoint& to) {
  if (full() || data.size() > kMaxBatchedDatagram) return false;
  std::copy(data.begin(), data.end(), data_[count_].begin());
  size_[count_] = data.size();
  to_[count_] = to.address;
  ++count_;
  return true;
}

WireEndpoint UdpSocket::resolve(const IpPortAddrType& to, bool check_guard) const {
  const std::string wire_ip = map_.to_wire(to.ip);
  if (check_guard) check_destination(wire_ip);
  return WireEndpoint{make_address(wire_ip, to.port)};
}

void UdpSocket::send_to(std::span<const std::uint8_t> data, const WireEndpoint& to) {
  bind_before_first_send(to.address);
  const ssize_t n = ::sendto(fd_, data.data(), data.size(), 0,
                             reinterpret_cast<const sockaddr*>(&to.address), sizeof to.address);
  if (n < 0) throw_errno("sendto");
}

std::size_t UdpSocket::send_batch(SendBatch& batch) {
  const std::size_t count = batch.count_;
  if (count > 0) bind_before_first_send(batch.to_[0]);
  for (std::size_t i = 0; i < count; ++i) {
    batch.vectors_[i] = iovec{batch.data_[i].data(), batch.size_[i]};
    msghdr& h = batch.headers_[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &batch.to_[i];
    h.msg_namelen = sizeof(sockaddr_in);
    h.msg_iov = &batch.vectors_[i];
    h.msg_iovlen = 1;
  }
  std::size_t unsent = 0;
  std::size_t next = 0;
  while (next < count) {
    const int n =
        ::sendmmsg(fd_, batch.headers_.data() + next, static_cast<unsigned>(count - next), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The datagram at `next` was refused (unreachable, no route, closed socket): skip it so
      // one bad destination does not hold back the others.
      ++unsent;
      ++next;
      continue;
    }
    next += static_cast<std::size_t>(n);
  }
  batch.clear();
  return unsent;
}

std::size_t UdpSocket::receive_many(ReceiveBatch& batch) {
  for (std::size_t i = 0; i < ReceiveBatch::kCapacity; ++i) {
    batch.vectors_[i] = iovec{batch.data_[i].data(), kMaxDatagram};
    msghdr& h = batch.headers_[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &batch.from_[i];
    h.msg_namelen = sizeof(sockaddr_in);
    h.msg_iov = &batch.vectors_[i];
    h.msg_iovlen = 1;
  }
  for (;;) {
    const int n =
        ::recvmmsg(fd_, batch.headers_.data(), ReceiveBatch::kCapacity, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        batch.count_ = 0;
        return 0;
      }
      throw_errno("recvmmsg");
    }
    batch.count_ = static_cast<std::size_t>(n);
    for (std::size_t i = 0; i < batch.count_; ++i) batch.size_[i] = batch.headers_[i].msg_len;
    batch.timestamp_ = wall_time_now();
    return batch.count_;
  }
}

IpPortAddrType UdpSocket::robot_endpoint(std::uint64_t key) const {
  return {map_.to_robot(format_ipv4(static_cast<std::uint32_t>(key >> 16))),
          static_cast<std::uint16_t>(key & 0xFFFF)};
}

void UdpSocket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

IpPortAddrType UdpSocket::local_endpoint() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) throw_errno("getsockname");
  return {format_ipv4(ntohl(sa.sin_addr.s_addr)), ntohs(sa.sin_port)};
}

}  // namespace velmora_qvx::sdk::velmora_works
