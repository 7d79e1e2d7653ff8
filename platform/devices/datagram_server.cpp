#include "devices/datagram_server.hpp"

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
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

InheritingMutex::InheritingMutex() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  // Where the system has no priority inheritance the mutex is a plain one.
  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  if (const int e = pthread_mutex_init(&mutex_, &attr); e != 0) {
    pthread_mutexattr_destroy(&attr);
    throw std::system_error(e, std::system_category(), "pthread_mutex_init");
  }
  pthread_mutexattr_destroy(&attr);
}

InheritingMutex::~InheritingMutex() { pthread_mutex_destroy(&mutex_); }

void InheritingMutex::lock() {
  if (const int e = pthread_mutex_lock(&mutex_); e != 0) {
    throw std::system_error(e, std::system_category(), "pthread_mutex_lock");
  }
}

void InheritingMutex::unlock() { pthread_mutex_unlock(&mutex_); }

bool InheritingMutex::try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }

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

void DatagramServer::start(std::vector<vw::UdpSocket*> sockets, Handler handler,
                           std::vector<bool> urgent) {
  if (running_.load()) return;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
  // epoll reports only the sockets that have datagrams, so a wake-up costs the same with two
  // devices or sixty, and the figures measured against a simulator are the client's. Each lane
  // has its own set; the wake-up is in both (it stays readable once written).
  const auto watch = [](int epoll_fd, int fd, std::uint64_t tag) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tag;
    return ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  bool watching = true;
  bool any_urgent = false;
  for (std::size_t i = 0; i < sockets.size() && i < urgent.size(); ++i) any_urgent |= urgent[i];
  for (std::size_t l = 0; l < lanes_.size(); ++l) {
    lanes_[l].urgent = l == 0;
    lanes_[l].epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
    watching = watching && lanes_[l].epoll_fd >= 0 && watch(lanes_[l].epoll_fd, wake_fd_, kWakeTag);
  }
  for (std::size_t i = 0; watching && i < sockets.size(); ++i) {
    const bool is_urgent = i < urgent.size() && urgent[i];
    watching = watch(lanes_[is_urgent ? 0 : 1].epoll_fd, sockets[i]->fd(), i);
  }
  if (!watching) {
    const int e = errno;
    for (auto& lane : lanes_) {
      if (lane.epoll_fd >= 0) ::close(lane.epoll_fd);
      lane.epoll_fd = -1;
    }
    ::close(wake_fd_);
    wake_fd_ = -1;
    throw std::system_error(e, std::system_category(), "epoll");
  }
  sockets_ = std::move(sockets);
  handler_ = std::move(handler);
  stop_.store(false);
  running_.store(true);
  for (auto& lane : lanes_) {
    if (lane.urgent && !any_urgent) continue;  // no thread for a lane without sockets
    lane.thread = std::thread([this, &lane] { serve(lane); });
  }
}

void DatagramServer::stop() {
  if (!running_.exchange(false)) return;
  stop_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  for (auto& lane : lanes_) {
    if (lane.thread.joinable()) lane.thread.join();
  }
  std::lock_guard lock(mutex_);
  sockets_.clear();
  pending_.clear();
  ::close(wake_fd_);
  wake_fd_ = -1;
  for (auto& lane : lanes_) {
    ::close(lane.epoll_fd);
    lane.epoll_fd = -1;
  }
}

bool DatagramServer::drained() const {
  std::lock_guard lock(mutex_);
  if (in_hand_ > 0) return false;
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
                              const vw::WireEndpoint& to, double work_s) {
  if (f.silent) return;
  if (f.raw_reply || f.corrupt_byte) reply = faulty_reply(f, reply);
  const double due = now() + std::max(0.0, f.reply_delay_s) + std::max(0.0, work_s);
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

void DatagramServer::busy_for(double seconds) { busy_s_ = std::max(busy_s_, seconds); }

std::unique_lock<InheritingMutex> DatagramServer::lock_as_urgent() {
  urgent_waiting_.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock lock(mutex_);
  urgent_waiting_.fetch_sub(1, std::memory_order_acq_rel);
  return lock;
}

double DatagramServer::take_busy() {
  const double busy = busy_s_;
  busy_s_ = 0.0;
  return busy;
}

std::unique_lock<InheritingMutex> DatagramServer::lock_behind_urgent() {
  // A mutex lets whoever asks first in, and the other lane asks again right after each datagram:
  // it waits here while the urgent lane wants the lock, so the urgent lane's wait is one
  // datagram's handling at most.
  while (urgent_waiting_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  return std::unique_lock(mutex_);
}

namespace {

// The urgent lane's precedence over the host's other threads, as the system grants it: the
// real-time scheduler's lowest priority (any thread of the ordinary scheduler waits for it, and
// it serves a datagram in microseconds), else the highest of the ordinary scheduler's (a lower
// nice value, which counts only among the threads of this process's group). Neither granted (no
// privilege): said once, and the lane runs as the rest do.
void ask_precedence(const std::string& name) {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  if (::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0) return;
  const auto tid = static_cast<id_t>(::gettid());
  for (int nice = -20; nice < 0; nice += 5) {
    if (::setpriority(PRIO_PROCESS, tid, nice) == 0) return;
  }
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    vw::log::info(
        "{}: the fast ports are served at the host's ordinary precedence ({}): a busy host may "
        "make them answer late",
        name, std::strerror(errno));
  }
}

}  // namespace

void DatagramServer::serve(Lane& lane) {
  if (lane.urgent) ask_precedence(name_);
  std::array<epoll_event, 64> ready{};
  vw::ReceiveBatch batch;
  while (!stop_.load()) {
    double wait_s;
    {
      std::unique_lock lock = lane.urgent ? lock_as_urgent() : lock_behind_urgent();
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
        ::epoll_pwait2(lane.epoll_fd, ready.data(), static_cast<int>(ready.size()), tsp, nullptr);
    if (r < 0) {
      if (errno == EINTR) continue;
      vw::log::error("{}: epoll failed: {}", name_, std::strerror(errno));
      break;
    }
    if (lane.urgent) {
      serve_urgent(std::span(ready.data(), static_cast<std::size_t>(r)), batch);
    } else {
      serve_other(std::span(ready.data(), static_cast<std::size_t>(r)), batch);
    }
  }
}

void DatagramServer::serve_urgent(std::span<const epoll_event> ready, vw::ReceiveBatch& batch) {
  // Every ready socket under one hold of the lock, so the other lane gets in at most one
  // datagram's handling before a whole round of fast requests; the replies leave together.
  double busy = 0.0;
  {
    std::unique_lock lock = lock_as_urgent();
    for (const auto& event : ready) {
      if (event.data.u64 == kWakeTag) continue;
      const std::size_t index = event.data.u64;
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
    send_due();
    busy = take_busy();
  }
  if (busy > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(busy));
}

void DatagramServer::serve_other(std::span<const epoll_event> ready, vw::ReceiveBatch& batch) {
  for (const auto& event : ready) {
    if (event.data.u64 == kWakeTag) continue;
    const std::size_t index = event.data.u64;
    for (int round = 0; round < 4; ++round) {
      // Read under the lock, so that a datagram is always in its socket, in hand or handled
      // (drained()).
      std::size_t n = 0;
      {
        std::unique_lock lock = lock_behind_urgent();
        try {
          n = sockets_[index]->receive_many(batch);
        } catch (const std::exception& ex) {
          vw::log::warn("{}: receive failed: {}", name_, ex.what());
          break;
        }
        in_hand_ = n;
      }
      // One datagram per hold of the lock, its reply sent at once.
      for (std::size_t i = 0; i < n; ++i) {
        double busy = 0.0;
        {
          std::unique_lock lock = lock_behind_urgent();
          const auto d = batch.datagram(i);
          handler_(index, d.data, vw::wire_endpoint(d.key));
          --in_hand_;
          send_due();
          busy = take_busy();
        }
        if (busy > 0.0) std::this_thread::sleep_for(std::chrono::duration<double>(busy));
      }
      batch.clear();
      if (n < vw::ReceiveBatch::kCapacity) break;
    }
  }
}

}  // namespace velmora_devices
