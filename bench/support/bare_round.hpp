// The least this kernel's loopback costs for a tick's round of 32 actuators: a plain client
// sends 32 GET_PVC requests in one sendmmsg, awaits the 32 readings, then sends 32 set-points in
// one sendmmsg; a plain server thread (epoll, recvfrom, sendto) answers. The floor the device
// link and the robot server's tick are held against.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <thread>
#include <vector>

#include "velmora_qvx/sdk/velmora_works/velmora_works.hpp"

namespace velmora_bench {

namespace bare_round_detail {
namespace vw = velmora_qvx::sdk::velmora_works;

// Port 0 leaves the choice of a free port to the kernel at bind, which is how both classes here
// get theirs. Port and address are stored in network byte order.
inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sa;
}
}  // namespace bare_round_detail

using bare_round_detail::loopback;
namespace vw = bare_round_detail::vw;

// Sets the server's socket count and the size of the client's fixed arrays, so the client may be
// given at most 32 addresses.
inline constexpr int kRoundDevices = 32;

// The plain client's round: everything through one socket, batched both ways.
class BareRoundClient {
 public:
  // Both datagrams are encoded once here, so a round spends no time on encoding.
  explicit BareRoundClient(std::vector<sockaddr_in> devices) : devices_(std::move(devices)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    vw::FastPacketBuffer get;
    get_length_ = vw::encode_command(vw::ZDFastIdentifier::GET_PVC, get);
    get_ = get;
    set_length_ = vw::encode_set_point(vw::ZDFastIdentifier::SET_POSITION, 1.5f, set_);
  }
  ~BareRoundClient() { ::close(fd_); }

  // False when a reply did not come within 100 ms.
  bool round() {
    send_all(get_.data(), get_length_);
    std::size_t replies = 0;
    std::array<std::array<std::uint8_t, 64>, kRoundDevices> buffers{};
    std::array<mmsghdr, kRoundDevices> headers{};
    std::array<iovec, kRoundDevices> vectors{};
    for (std::size_t i = 0; i < kRoundDevices; ++i) {
      vectors[i] = {buffers[i].data(), buffers[i].size()};
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    // Replies are counted, not read, so each pass may fill the buffers from index 0 again. If 20
    // arrive first and 12 later, `replies` goes to 20, then 32, and the loop ends.
    while (replies < devices_.size()) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms bound each wait, not the whole round. A timeout or a poll error ends the round
      // before the set-points are sent.
      if (::poll(&p, 1, 100) <= 0) return false;
      // Takes what is queued without waiting for a full batch. A failed call gives -1, which the
      // check below keeps out of the count.
      const int n = ::recvmmsg(fd_, headers.data(), kRoundDevices, MSG_DONTWAIT, nullptr);
      if (n > 0) replies += static_cast<std::size_t>(n);
    }
    send_all(set_.data(), set_length_);
    return true;
  }

 private:
  void send_all(const std::uint8_t* data, std::size_t length) {
    std::array<mmsghdr, kRoundDevices> headers{};
    std::array<iovec, kRoundDevices> vectors{};
    for (std::size_t i = 0; i < devices_.size(); ++i) {
      // The messages share the same bytes and differ only in destination. iovec has no const
      // pointer, hence the cast; sending only reads through it.
      vectors[i] = {const_cast<std::uint8_t*>(data), length};
      headers[i].msg_hdr.msg_name = &devices_[i];
      headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
      headers[i].msg_hdr.msg_iov = &vectors[i];
      headers[i].msg_hdr.msg_iovlen = 1;
    }
    ::sendmmsg(fd_, headers.data(), static_cast<unsigned>(devices_.size()), 0);
  }

  std::vector<sockaddr_in> devices_;
  int fd_ = -1;
  vw::FastPacketBuffer get_{};
  vw::FastPacketBuffer set_{};
  std::size_t get_length_ = 0;
  std::size_t set_length_ = 0;
};

// Plain sockets answering GET_PVC with a 13-byte reading, served by one thread.
class BareRoundServer {
 public:
  // The thread starts last, so `addresses` is complete and the sockets are registered before
  // serve() runs.
  BareRoundServer() {
    epoll_ = ::epoll_create1(0);
    stop_ = ::eventfd(0, 0);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = stop_;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, stop_, &ev);
    for (int i = 0; i < kRoundDevices; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in any = loopback(0);
      ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
      // bind was given port 0, so the port the kernel chose has to be read back for the client.
      socklen_t len = sizeof any;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&any), &len);
      addresses.push_back(any);
      fds_.push_back(fd);
      ev.data.fd = fd;
      ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev);
    }
    thread_ = std::thread([this] { serve(); });
  }
  // The write makes the eventfd readable, which wakes epoll_wait even without traffic. The
  // descriptors are closed after the join because serve() uses them until it returns.
  ~BareRoundServer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_, &one, sizeof one);
    thread_.join();
    for (int fd : fds_) ::close(fd);
    ::close(stop_);
    ::close(epoll_);
  }
  std::vector<sockaddr_in> addresses;

 private:
  // Reads one datagram per ready socket and pass. epoll is level-triggered here, so a socket still
  // holding another, say the next round's request behind a set-point, is reported again.
  void serve() {
    const vw::Bytes reading =
        vw::ZDFastProtocol(vw::ZDFastIdentifier::GET_PVC, {1.0f, 2.0f, 3.0f}).encode();
    std::array<epoll_event, kRoundDevices + 1> ready{};
    std::uint8_t buf[1024];
    for (;;) {
      const int n = ::epoll_wait(epoll_, ready.data(), static_cast<int>(ready.size()), -1);
      for (int e = 0; e < n; ++e) {
        const int fd = ready[e].data.fd;
        if (fd == stop_) return;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        const ssize_t got = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT,
                                       reinterpret_cast<sockaddr*>(&from), &from_len);
        // Set-points are read and dropped. The client would count an answer to one as a reply of
        // its next round.
        if (got > 0 && buf[0] == static_cast<std::uint8_t>(vw::ZDFastIdentifier::GET_PVC)) {
          ::sendto(fd, reading.data(), reading.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   from_len);
        }
      }
    }
  }
  int epoll_ = -1;
  int stop_ = -1;
  std::vector<int> fds_;
  std::thread thread_;
};

}  // namespace velmora_bench
