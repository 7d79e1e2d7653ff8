#include "velmora_qvx/sdk/velmora_works/threads.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include "velmora_qvx/sdk/velmora_works/log.hpp"

#include "velmora_qvx/sdk/velmora_works/errors.hpp"

namespace velmora_qvx::sdk::velmora_works {
namespace {

void name_thread(std::thread& t, std::string_view name) {
  // The system keeps at most 15 characters of a thread name.
  const std::string shortened(name.substr(0, 15));
  pthread_setname_np(t.native_handle(), shortened.c_str());
}

// Errors after which the socket itself is unusable, so the thread cannot go on.
bool socket_unusable(const std::system_error& e) {
  const int code = e.code().value();
  return e.code().category() == std::system_category() &&
         (code == EBADF || code == ENOTSOCK || code == EFAULT);
}

// Wraps the error in hand into the ZDException that ends a thread.
std::exception_ptr thread_error() {
  try {
    std::throw_with_nested(ZDException());
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// SendThread

SendThread::SendThread(UdpSocket& sock, std::size_t max_queue)
    : sock_(sock), max_queue_(max_queue == 0 ? 1 : max_queue) {}

SendThread::~SendThread() {
  stop();
  join();
}

void SendThread::start() {
  std::lock_guard lock(mutex_);
  if (started_) throw std::logic_error(std::string(kName) + " can only be started once");
  started_ = true;
  thread_ = std::thread([this] { run(); });
  name_thread(thread_, kName);
}

void SendThread::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_.store(true);
  }
  cv_.notify_all();
}

void SendThread::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void SendThread::send(Bytes data, const IpPortAddrType& address) {
  check_destination(sock_.address_map().to_wire(address.ip));
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= max_queue_) {
      queue_.pop_front();
      dropped_.fetch_add(1);
    }
    queue_.push_back(QueuedMsgType{std::move(data), address, wall_time_now()});
  }
  cv_.notify_one();
}

void SendThread::send(Bytes data, std::string_view address) {
  send(std::move(data), IpPortAddrType::parse(address));
}

std::size_t SendThread::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::exception_ptr SendThread::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

void SendThread::run() {
  log::debug("{} started.", kName);
  for (;;) {
    QueuedMsgType item;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stop_.load() || !queue_.empty(); });
      if (stop_.load()) break;
      item = std::move(queue_.front());
      queue_.pop_front();
    }
    const double latency = wall_time_now() - item.timestamp;
    try {
      sock_.send_to(item.data, item.addr);
      if (log::enabled(log::LoggerLevel::TRACE)) {
        log::trace("SendThread sending data to {}. Latency: {:.3f}s", item.addr.to_string(),
                   latency);
      }
    } catch (const std::system_error& e) {
      log::error("SendThread error: {}", e.what());
      dropped_.fetch_add(1);
      if (socket_unusable(e)) {
        std::lock_guard lock(mutex_);
        error_ = thread_error();
        return;
      }
      // A datagram the network refuses (unreachable host, no route, ...) is dropped; the
      // thread goes on, so one bad destination does not silence every other device.
    } catch (const std::exception& e) {
      log::error("SendThread error: {}", e.what());
      dropped_.fetch_add(1);
    }
  }
  log::debug("{} stopped.", kName);
}

// ---------------------------------------------------------------------------------------------
// ReceiveThread

ReceiveThread::ReceiveThread(UdpSocket& sock, double socket_timeout_s, std::size_t max_per_endpoint,
                             std::size_t max_endpoints)
    : sock_(sock),
      socket_timeout_s_(socket_timeout_s),
      max_per_endpoint_(max_per_endpoint == 0 ? 1 : max_per_endpoint),
      max_endpoints_(max_endpoints == 0 ? 1 : max_endpoints) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

ReceiveThread::~ReceiveThread() {
  stop();
  join();
  ::close(wake_fd_);
}

void ReceiveThread::start() {
  std::lock_guard lock(state_mutex_);
  if (started_) throw std::logic_error(std::string(kName) + " can only be started once");
  started_ = true;
  thread_ = std::thread([this] { run(); });
  name_thread(thread_, kName);
}

void ReceiveThread::stop() {
  stop_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void ReceiveThread::join() {
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

std::exception_ptr ReceiveThread::error() const {
  std::lock_guard lock(state_mutex_);
  return error_;
}

std::shared_ptr<ReceiveThread::EndpointQueue> ReceiveThread::queue_for(const IpPortAddrType& addr,
                                                                       bool bounded) {
  std::lock_guard lock(map_mutex_);
  auto it = queues_.find(addr);
  if (it == queues_.end()) {
    if (bounded && queues_.size() >= max_endpoints_) return nullptr;
    it = queues_.emplace(addr, std::make_shared<EndpointQueue>()).first;
  }
  return it->second;
}

void ReceiveThread::file(QueuedMsgType msg) {
  const auto queue = queue_for(msg.addr, true);
  if (!queue) {
    dropped_.fetch_add(1);
    return;
  }
  {
    std::lock_guard lock(queue->mutex);
    if (queue->items.size() >= max_per_endpoint_) {
      queue->items.pop_front();
      dropped_.fetch_add(1);
    }
    queue->items.push_back(std::move(msg));
  }
  queue->cv.notify_one();
}

std::optional<QueuedMsgType> ReceiveThread::get(const IpPortAddrType& addr, double timeout_s) {
  const auto queue = queue_for(addr, false);
  std::unique_lock lock(queue->mutex);
  const auto ready = [&] { return !queue->items.empty(); };
  if (timeout_s > 0.0) {
    queue->cv.wait_for(lock, std::chrono::duration<double>(timeout_s), ready);
  }
  if (queue->items.empty()) return std::nullopt;
  QueuedMsgType msg = std::move(queue->items.front());
  queue->items.pop_front();
  return msg;
}

std::optional<QueuedMsgType> ReceiveThread::get_nowait(const IpPortAddrType& addr) {
  return get(addr, 0.0);
}

bool ReceiveThread::take(const IpPortAddrType& from, ExchangeClock::time_point deadline,
                         ReplyHandler handler) {
  const auto queue = queue_for(from, false);
  std::unique_lock lock(queue->mutex);
  for (;;) {
    while (!queue->items.empty()) {
      const QueuedMsgType msg = std::move(queue->items.front());
      queue->items.pop_front();
      if (handler(ReceivedDatagram{msg.data, msg.timestamp})) return true;
    }
    if (ExchangeClock::now() >= deadline) return false;
    queue->cv.wait_until(lock, deadline);
  }
}

bool ReceiveThread::is_empty(const IpPortAddrType& addr) {
  const auto queue = queue_for(addr, false);
  std::lock_guard lock(queue->mutex);
  return queue->items.empty();
}

void ReceiveThread::run() {
  log::debug("{} started.", kName);
  try {
    while (!stop_.load()) {
      const auto w = sock_.wait(socket_timeout_s_ > 0.0 ? socket_timeout_s_ : 0.0, wake_fd_);
      if (w == UdpSocket::Wait::WOKEN) continue;
      if (w == UdpSocket::Wait::TIMEOUT) {
        if (socket_timeout_s_ <= 0.0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      // Take what is waiting, a bounded batch at a time so a stop request is seen soon.
      for (int i = 0; i < 64 && !stop_.load(); ++i) {
        auto msg = sock_.try_receive(kMaxDatagram);
        if (!msg) break;
        if (log::enabled(log::LoggerLevel::TRACE)) {
          log::trace("ReceiveThread received data from {}", msg->addr.to_string());
        }
        file(std::move(*msg));
      }
    }
  } catch (const std::exception& e) {
    log::error("ReceiveThread error: {}", e.what());
    std::lock_guard lock(state_mutex_);
    error_ = thread_error();
    return;
  }
  log::debug("{} stopped.", kName);
}

}  // namespace velmora_qvx::sdk::velmora_works
