/*
 * Sends walking commands as JSON text over one connected UDP socket and reads JSON state from a
 * second one. Construction resolves the address and opens both sockets; the object owns them until
 * its destructor closes them. The four command methods each wrap a record and hand it to _send,
 * which calls the to_json of whichever type the variant holds. _recv works on the state socket
 * alone, so commands and state may be interleaved in any order.
 */
#include "velmora_qvx/algorithm/qv1/varden/zd_algorithm_qv1_varden_control.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <span>
#include <system_error>

#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/base/structured_logger.hpp"

namespace velmora_qvx::algorithm::qv1::varden {

namespace {

// The ordered JSON type keeps insertion order, so "function" precedes "data" in the text; the
// default type would sort the keys and change the bytes sent.
nlohmann::ordered_json command_dict(const char* key, nlohmann::ordered_json value) {
  nlohmann::ordered_json data;
  data[key] = std::move(value);
  nlohmann::ordered_json dict;
  dict["function"] = "VardenCommand";
  dict["data"] = std::move(data);
  return dict;
}

// The first IPv4 address of `host`, or a runtime_error naming it.
sockaddr_in resolve_ipv4(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0 || found == nullptr) {
    throw std::runtime_error("cannot resolve the walking controller's address '" +
                             base::log_text(host) + "': " + ::gai_strerror(rc));
  }
  // The first entry is copied out because freeing the list ends its lifetime. No service name was
  // given to getaddrinfo, so the port is filled in afterwards, in network byte order.
  sockaddr_in address = *reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  ::freeaddrinfo(found);
  address.sin_port = htons(port);
  return address;
}

// The caller owns the returned descriptor. Connecting a UDP socket sends no packet: it fixes the
// peer for plain send and recv, and makes the system choose the local address that local_address
// reads back.
int connected_socket(const sockaddr_in& to) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::system_category(), "socket");
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw std::system_error(err, std::system_category(), "connect");
  }
  return fd;
}

sockaddr_in local_address(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    throw std::system_error(errno, std::system_category(), "getsockname");
  }
  return address;
}

}  // namespace

// The explicit empty object prints as {}; a default-constructed value would print as null.
nlohmann::ordered_json StandCmd::to_dict() const {
  return command_dict("stand", nlohmann::ordered_json::object());
}
nlohmann::ordered_json ZeroCmd::to_dict() const {
  return command_dict("zero", nlohmann::ordered_json::object());
}
nlohmann::ordered_json StopCmd::to_dict() const {
  return command_dict("stop", nlohmann::ordered_json::object());
}
nlohmann::ordered_json WalkCmd::to_dict() const {
  nlohmann::ordered_json velocity;
  velocity["vx"] = vx_;
  velocity["vy"] = vy_;
  velocity["vc"] = vc_;
  nlohmann::ordered_json walk;
  walk["vel_cmd"] = std::move(velocity);
  return command_dict("walk", std::move(walk));
}

std::string StandCmd::to_json() const { return base::json_dumps(to_dict()); }
std::string ZeroCmd::to_json() const { return base::json_dumps(to_dict()); }
std::string StopCmd::to_json() const { return base::json_dumps(to_dict()); }
std::string WalkCmd::to_json() const { return base::json_dumps(to_dict()); }

AlgorithmQV1VardenControlModel::AlgorithmQV1VardenControlModel(const std::string& server_ip)
    : AlgorithmQV1VardenControlModel(VardenLinkSettings{.server_ip = server_ip}) {}

AlgorithmQV1VardenControlModel::AlgorithmQV1VardenControlModel(const VardenLinkSettings& settings) {
  // Each socket resolves the address for itself, as each connect would.
  sock_command_ = connected_socket(resolve_ipv4(settings.server_ip, settings.command_port));
  // The destructor does not run when construction throws, so the command socket has to be closed
  // here if the state socket cannot be made.
  try {
    sock_state_ = connected_socket(resolve_ipv4(settings.server_ip, settings.state_port));
  } catch (...) {
    ::close(sock_command_);
    throw;
  }
}

AlgorithmQV1VardenControlModel::~AlgorithmQV1VardenControlModel() {
  ::close(sock_command_);
  ::close(sock_state_);
}

void AlgorithmQV1VardenControlModel::_send(const VardenCommand& cmd) {
  // The text is complete before the socket is touched, so an exception from to_json leaves nothing
  // sent.
  const std::string text = std::visit([](const auto& c) { return c.to_json(); }, cmd);
  if (::send(sock_command_, text.data(), text.size(), MSG_NOSIGNAL) < 0) {
    throw std::system_error(errno, std::system_category(), "send to the walking controller");
  }
}

nlohmann::json AlgorithmQV1VardenControlModel::_recv(
    std::optional<std::chrono::milliseconds> timeout) {
  // A timeout of zero makes poll return at once, so only a datagram already queued is read.
  // Without a timeout the wait happens in recv below.
  if (timeout) {
    pollfd p{sock_state_, POLLIN, 0};
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(timeout->count()));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) throw std::system_error(errno, std::system_category(), "poll");
    if (rc == 0) throw VardenTimeoutError("no state datagram from the walking controller");
  }
  std::array<std::uint8_t, kStateDatagramLimit> buffer{};
  ssize_t n;
  do {
    // One call takes one datagram; bytes beyond the buffer are dropped, not left for the next
    // call. An interruption by a signal is retried, not reported.
    n = ::recv(sock_state_, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  // Zero is not an end of stream on UDP: an empty datagram has length 0, passes here and is
  // refused by the parser as empty text.
  if (n < 0)
    throw std::system_error(errno, std::system_category(), "recv from the walking controller");
  const std::span<const std::uint8_t> data(buffer.data(), static_cast<std::size_t>(n));
  try {
    return nlohmann::json::parse(data.begin(), data.end());
  } catch (const nlohmann::json::parse_error&) {
    base::StructuredLogger::instance().error("walking controller state is not JSON text: " +
                                             base::log_bytes(data));
    // The datagram is already off the queue, so the next call reads a fresh one.
    throw;
  }
}

void AlgorithmQV1VardenControlModel::zero() { _send(ZeroCmd{}); }
void AlgorithmQV1VardenControlModel::stand() { _send(StandCmd{}); }
void AlgorithmQV1VardenControlModel::walk(double vx, double vy, double vc) {
  _send(WalkCmd(vx, vy, vc));
}
void AlgorithmQV1VardenControlModel::stop() { _send(StopCmd{}); }

std::string AlgorithmQV1VardenControlModel::state_local_ip() const {
  const sockaddr_in address = local_address(sock_state_);
  // INET_ADDRSTRLEN covers the longest dotted IPv4 text and its terminating zero, so the
  // conversion fits.
  std::array<char, INET_ADDRSTRLEN> text{};
  ::inet_ntop(AF_INET, &address.sin_addr, text.data(), text.size());
  return text.data();
}

std::uint16_t AlgorithmQV1VardenControlModel::state_local_port() const {
  return ntohs(local_address(sock_state_).sin_port);
}

}  // namespace velmora_qvx::algorithm::qv1::varden
