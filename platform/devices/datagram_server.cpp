#include "devices/datagram_server.hpp"

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "velmora_qvx/sdk/velmora_works/log.hpp"

namespace velmora_devices {

namespace vw = velmora_qvx::sdk::velmora_works;

namespace {

constexpr std::uint64_t kWakeTag = ~std::uint64_t{0};
constexpr std::size_t kReceivedKept = 4096;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Bytes faulty_reply(const Faults& faults, const Bytes& reply) {
  Bytes data = faults.raw_reply ? *faults.raw_reply : reply;
  if (faults.corrupt_byte && *faults.corrupt_byte < data.size()) data[*faults.corrupt_byte] ^= 0xFF;
  return data;
}

void keep_received(std::deque<ReceivedDatagram>& log, VelmoraUDPPort port,
                   std::span<const std::uint8_t> data) {
  log.push_back(ReceivedDatagram{port, Bytes(data.begin(), data.end())});
  if (log.size() > kReceivedKept) log.pop_front();
}

DatagramServer::DatagramServer(std::string name)
    : name_(std::move(name)), epoch_(steady_seconds()) {}

DatagramServer::~DatagramServer() { stop(); }

double DatagramServer::now() const { return steady_seconds() - epoch_; }

void DatagramServer::start(std::vector<vw::UdpSocket*> sockets, Handler handler) {
  if (running_.load()) return;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  // epoll reports only the sockets that have datagrams, so a wake-up costs the same with two
  // devices or sixty, and the figures measured against a simulator are the client's.
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  const auto watch = [&](int fd, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  bool watching = epoll_fd_ >= 0 && watch(wake_fd_, kWakeTag);
  for (std::size_t i = 0; watching && i < sockets.size(); ++i) {
    watching = watch(sockets[i]->fd(), i);
  }
  if (!watching) {
    const int e = errno;
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    ::close(wake_fd_);
    epoll_fd_ = wake_fd_ = -1;
    throw std::system_error(e, std::system_category(), "epoll");
  }
  sockets_ = std::move(sockets);
  handler_ = std::move(handler);
  stop_.store(false);
  running_.store(true);
  thread_ = std::thread([this] { serve(); });
}

void DatagramServer::stop() {
  if (!running_.exchange(false)) return;
  stop_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  sockets_.clear();
  pending_.clear();
  ::close(wake_fd_);
  ::close(epoll_fd_);
  wake_fd_ = epoll_fd_ = -1;
}

bool DatagramServer::drained() const {
  std::lock_guard lock(mutex_);
  for (const auto* sock : sockets_) {
    std::uint8_t byte = 0;
    // Peeked, not taken: a datagram of any length (even an empty one) counts.
    if (::recv(sock->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC) >= 0) return false;
  }
  return true;
}

bool DatagramServer::replies_sent() const {
  std::lock_guard lock(mutex_);
  return pending_.empty();
}

void DatagramServer::schedule(const Faults& f, vw::UdpSocket* sock, Bytes reply,
                              const vw::WireEndpoint& to) {
  if (f.silent) return;
  if (f.raw_reply || f.corrupt_byte) reply = faulty_reply(f, reply);
  const double due = now() + std::max(0.0, f.reply_delay_s);
  const int copies = 1 + std::max(0, f.extra_copies);
  for (int copy = 0; copy < copies; ++copy) {
    pending_.push_back(Pending{due, sock, to, copy + 1 < copies ? reply : std::move(reply)});
    std::push_heap(pending_.begin(), pending_.end(), std::greater<>{});
  }
}

void DatagramServer::send_due() {
  const double t = now();
  while (!pending_.empty() && pending_.front().due <= t) {
    std::pop_heap(pending_.begin(), pending_.end(), std::greater<>{});
    Pending p = std::move(pending_.back());
    pending_.pop_back();
    try {
      p.sock->send_to(p.data, p.to);
    } catch (const std::exception& e) {
      vw::log::warn("{}: reply to {}:{} not sent: {}", name_,
                    vw::format_ipv4(ntohl(p.to.address.sin_addr.s_addr)),
                    ntohs(p.to.address.sin_port), e.what());
    }
  }
}

double DatagramServer::next_due() const {
  if (pending_.empty()) return -1.0;
  return std::max(0.0, pending_.front().due - now());
}

void DatagramServer::serve() {
  std::array<epoll_event, 64> ready{};
  vw::ReceiveBatch batch;
  while (!stop_.load()) {
    double wait_s;
    {
      std::lock_guard lock(mutex_);
      send_due();
      wait_s = next_due();
    }
    timespec ts{};
    timespec* tsp = nullptr;
    if (wait_s >= 0.0) {
      ts.tv_sec = static_cast<time_t>(wait_s);
      ts.tv_nsec = static_cast<long>((wait_s - static_cast<double>(ts.tv_sec)) * 1e9);
      tsp = &ts;
    }
    const int r =
        ::epoll_pwait2(epoll_fd_, ready.data(), static_cast<int>(ready.size()), tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      vw::log::error("{}: epoll failed: {}", name_, std::strerror(errno));
      break;
    }
    std::lock_guard lock(mutex_);
    for (int e = 0; e < r; ++e) {
      if (ready[e].data.u64 == kWakeTag) continue;
      const std::size_t index = ready[e].data.u64;
      for (int round = 0; round < 4; ++round) {
        std::size_t n = 0;
        try {
          n = sockets_[index]->receive_many(batch);
        } catch (const std::exception& ex) {
          vw::log::warn("{}: receive failed: {}", name_, ex.what());
          break;
        }
        for (std::size_t i = 0; i < n; ++i) {
          const auto d = batch.datagram(i);
          handler_(index, d.data, vw::wire_endpoint(d.key));
        }
        batch.clear();
        if (n < vw::ReceiveBatch::kCapacity) break;
      }
    }
  }
}

}  // namespace velmora_devices
