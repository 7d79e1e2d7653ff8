#include "velmora_qvx/actuator/zd_kvr_socket.hpp"

#include <sys/socket.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "velmora_qvx/actuator/zd_kvr_logger.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/sdk/velmora_works/socket_inbox.hpp"

namespace velmora_qvx::actuator {

namespace vw = sdk::velmora_works;

namespace {

// The longest the receive loop waits before it looks at its stop flag again.
constexpr double kStopSlice_s = 0.05;
// Pause after a failed pass, so a socket that keeps failing cannot spin a core or flood the log.
constexpr auto kErrorBackoff = std::chrono::milliseconds(20);

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

KVRSocket::KVRSocket(std::string server_ip_, std::optional<double> timeout_time_,
                     std::string broadcast_network_, bool flag_debug_, AddressMap address_map)
    : server_ip(std::move(server_ip_)),
      timeout_time(timeout_time_),
      broadcast_network(std::move(broadcast_network_)),
      flag_debug(flag_debug_),
      socket(std::move(address_map)) {
  if (timeout_time && !(*timeout_time >= 0.0)) {
    throw std::invalid_argument("timeout_time must be a non-negative number of seconds");
  }
  socket.set_broadcast(true);
  const int size = kKVRReceiveBuffer;
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    throw std::system_error(errno, std::system_category(), "SO_RCVBUF");
  }
  Logger::instance().print_debug("KVRSocket start listening for broadcast...");
}

KVRSocket::~KVRSocket() {
  stop();
  inbox_.reset();
  socket.close();
}

std::size_t KVRSocket::send_to(std::span<const std::uint8_t> data, const IpPortAddrType& address) {
  socket.send_to(data, address);
  return data.size();
}

std::pair<Bytes, IpPortAddrType> KVRSocket::recv_from(std::size_t size) {
  if (!timeout_time || *timeout_time > 0.0) {
    const double wait_s = timeout_time ? *timeout_time : -1.0;
    if (socket.wait(wait_s) == vw::UdpSocket::Wait::TIMEOUT) throw KVRTimeoutError();
  }
  auto msg = socket.try_receive(size);
  if (!msg) {
    // Non-blocking socket with nothing waiting (or a datagram that vanished after the wait).
    if (timeout_time && *timeout_time == 0.0) throw KVRWouldBlockError();
    throw KVRTimeoutError();
  }
  return {std::move(msg->data), std::move(msg->addr)};
}

vw::ReplyInbox& KVRSocket::inbox() {
  // A hand answers from one or two ports: a few senders, a few datagrams each.
  if (!inbox_) inbox_ = std::make_unique<vw::SocketInbox>(socket, 8, 16);
  return *inbox_;
}

void SendThread::send(std::span<const std::uint8_t> data, const IpPortAddrType& address) {
  sock_.send_to(data, address);
}

ReceiveThread::ReceiveThread(KVRSocket& sock, std::string name)
    : sock_(sock), name_(std::move(name)) {}

ReceiveThread::~ReceiveThread() {
  stop();
  join();
}

void ReceiveThread::start() {
  if (started_) throw std::logic_error("threads can only be started once");
  started_ = true;
  thread_ = std::jthread([this](std::stop_token) { run(stop_.get_token()); });
}

void ReceiveThread::join() {
  if (thread_.joinable()) thread_.join();
}

void ReceiveThread::stop() { stop_.request_stop(); }

bool ReceiveThread::stopped() const { return stop_.stop_requested(); }

void ReceiveThread::parse(std::span<const std::uint8_t> recv_data,
                          const IpPortAddrType& recv_address) {
  const auto port = recv_address.port;
  if (port != KVRPort::PORT_FAST && port != KVRPort::PORT_CTRL && port != KVRPort::PORT_COMM) {
    return;
  }
  fmt::print("recv from {} {} {}\n", base::log_text(recv_address.ip), port,
             base::log_bytes(recv_data));
  std::fflush(stdout);
}

void ReceiveThread::run(std::stop_token token) {
  // The stop flag is not cleared here: a stop issued before the thread ran is honoured.
  fmt::print("{} started.\n", name_);
  std::fflush(stdout);
  double interval_start = wall_seconds();
  std::size_t passes = 0;
  const auto& timeout = sock_.timeout_time;
  while (!token.stop_requested()) {
    try {
      // Wait in short slices so that a stop is seen even on a socket without time-out; a
      // slice that ends without a datagram is a time-out and, like one, is not counted.
      double slice = kStopSlice_s;
      if (timeout && *timeout > 0.0 && *timeout < slice) slice = *timeout;
      if (!timeout || *timeout > 0.0) {
        if (sock_.socket.wait(slice) == vw::UdpSocket::Wait::TIMEOUT) continue;
      }
      auto msg = sock_.socket.try_receive(1024);
      if (!msg) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      parse(msg->data, msg->addr);
    } catch (const std::exception& e) {
      Logger::instance().print_error("ReceiveThread error: " + std::string(e.what()));
      std::this_thread::sleep_for(kErrorBackoff);
    }
    if (check_frequency) {
      ++passes;
      const double now = wall_seconds();
      if (now - interval_start >= 1.0) {
        fmt::print("Receive frequency: {}\n", passes);
        std::fflush(stdout);
        interval_start = now;
        passes = 0;
      }
    }
  }
  Logger::instance().print_info(name_ + " stopped.");
}

}  // namespace velmora_qvx::actuator
