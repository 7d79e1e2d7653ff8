// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call, for a server a test
// or benchmark starts on loopback.
//
// The port is drawn below the kernel's ephemeral range (net.ipv4.ip_local_port_range): the kernel
// hands ports of that range to every listener on port 0 and every outgoing connection, so one
// found free there can be taken by any such socket (a zenoh session of a test running alongside)
// before the server binds it. Below the range only a fixed port can take it. Candidates are
// drawn at random, so tests running side by side rarely draw the same one.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

namespace velmora_test {

namespace free_port_detail {

// Lowest port the kernel hands out by itself (32768 when the setting cannot be read).
inline int ephemeral_low() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(range >> low) || low <= 0) low = 32768;
  return low;
}

// Whether a listening socket could bind `port` (0: any) on 127.0.0.1; its number, or 0.
inline std::uint16_t bind_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  // No SO_REUSEADDR: a port an earlier connection left in TIME_WAIT counts as taken, since a
  // server that binds without it would be refused it.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t size = sizeof(address);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  return ok ? ntohs(address.sin_port) : 0;
}

}  // namespace free_port_detail

inline std::uint16_t free_tcp_port() {
  constexpr int kLowest = 20000;  // above the ports services are registered on
  const int high = free_port_detail::ephemeral_low() - 1;
  if (high - kLowest >= 1000) {
    std::mt19937 draw{std::random_device{}()};
    std::uniform_int_distribution<int> pick(kLowest, high);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const auto port = static_cast<std::uint16_t>(pick(draw));
      if (free_port_detail::bind_loopback(port) == port) return port;
    }
  }
  // A machine whose ephemeral range leaves no room below it: one the kernel picks.
  if (const auto port = free_port_detail::bind_loopback(0)) return port;
  throw std::runtime_error("no free port on 127.0.0.1");
}

// A port on 127.0.0.1 that a listening socket of the test holds while the object lives: a server
// told to listen there finds it in use.
class HeldPort {
 public:
  HeldPort() {
    for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
      port_ = free_tcp_port();
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) break;
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      address.sin_port = htons(port_);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
          ::listen(fd, 1) == 0) {
        fd_ = fd;
      } else {
        ::close(fd);
      }
    }
    if (fd_ < 0) throw std::runtime_error("cannot hold a port on 127.0.0.1");
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace velmora_test
