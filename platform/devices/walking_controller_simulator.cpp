/*
 * Binds two UDP sockets and runs one thread that stores each datagram received on the command
 * socket. Tests read or wait for those texts under mutex_, and send state from their own thread
 * through the other socket. A pipe wakes the serving thread so that the destructor can join it.
 */
#include "devices/walking_controller_simulator.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace velmora_devices {

namespace {

sockaddr_in ipv4(const std::string& ip, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  // Only dotted numeric addresses pass; a host name is refused.
  if (::inet_pton(AF_INET, ip.c_str(), &address.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + ip);
  }
  return address;
}

int bound_socket(const std::string& ip, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
  sockaddr_in address = ipv4(ip, port);
  socklen_t size = sizeof(address);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    // Saved first because close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::system_category(), "bind " + ip);
  }
  // Writes back the port the system chose when 0 was asked for.
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

WalkingControllerSimulator::WalkingControllerSimulator(const std::string& ip,
                                                       std::uint16_t command_port,
                                                       std::uint16_t state_port)
    : command_port_(command_port), state_port_(state_port) {
  command_fd_ = bound_socket(ip, command_port_);
  try {
    state_fd_ = bound_socket(ip, state_port_);
  } catch (...) {
    ::close(command_fd_);
    // The destructor does not run for a constructor that throws, so open sockets are closed by
    // hand.
    throw;
  }
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(command_fd_);
    ::close(state_fd_);
    throw std::system_error(err, std::system_category(), "pipe");
  }
  // Started last, since serve() uses the descriptors at once.
  thread_ = std::thread([this] { serve(); });
}

WalkingControllerSimulator::~WalkingControllerSimulator() {
  const char c = 's';
  (void)!::write(wake_[1], &c, 1);
  // Joining comes before closing, or serve() could poll descriptors already closed or reused.
  thread_.join();
  for (const int fd : {command_fd_, state_fd_, wake_[0], wake_[1]}) ::close(fd);
}

void WalkingControllerSimulator::serve() {
  std::array<pollfd, 2> fds{pollfd{command_fd_, POLLIN, 0}, pollfd{wake_[0], POLLIN, 0}};
  std::array<char, 2048> buffer{};
  for (;;) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the socket, so stopping wins over commands still queued.
    if (fds[1].revents != 0) return;
    // Does not block even if the datagram poll() announced is gone, so the pipe stays watched. An
    // empty datagram counts as a command; one over 2048 bytes is cut.
    const ssize_t n = ::recv(command_fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0) continue;
    std::lock_guard lock(mutex_);
    commands_.emplace_back(buffer.data(), static_cast<std::size_t>(n));
    arrived_.notify_all();
  }
}

std::vector<std::string> WalkingControllerSimulator::commands() const {
  std::lock_guard lock(mutex_);
  return commands_;
}

bool WalkingControllerSimulator::wait_for_commands(std::size_t n,
                                                   std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // n is the total since construction, so commands that came before the call count.
  return arrived_.wait_for(lock, timeout, [&] { return commands_.size() >= n; });
}

void WalkingControllerSimulator::send_state(const std::string& payload, const std::string& ip,
                                            std::uint16_t port) const {
  const sockaddr_in to = ipv4(ip, port);
  if (::sendto(state_fd_, payload.data(), payload.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof(to)) < 0) {
    throw std::system_error(errno, std::system_category(), "sendto");
  }
}

}  // namespace velmora_devices
