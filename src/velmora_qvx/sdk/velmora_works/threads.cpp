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
  running_.store(!stop_.load());
  thread_ = std::thread([this] { run(); });
  name_thread(thread_, kName);
}

void ReceiveThread::stop() {
  stop_.store(true);
  running_.store(false);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  std::lock_guard lock(reader_mutex_);
  thread_cv_.notify_all();
  filed_cv_.notify_all();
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
  if (log::enabled(log::LoggerLevel::TRACE)) {
    log::trace("ReceiveThread received data from {}", msg.addr.to_string());
  }
  const auto queue = queue_for(msg.addr, true);
  if (!queue) {
    dropped_.fetch_add(1);
    return;
  }
  std::lock_guard lock(queue->mutex);
  if (queue->items.size() >= max_per_endpoint_) {
    queue->items.pop_front();
    dropped_.fetch_add(1);
  }
  queue->items.push_back(std::move(msg));
}

void ReceiveThread::read_and_file(ExchangeClock::time_point deadline) {
  const auto now = ExchangeClock::now();
  if (deadline > now) {
    const double wait_s = std::chrono::duration<double>(deadline - now).count();
    if (sock_.wait(wait_s, wake_fd_) != UdpSocket::Wait::READABLE) return;
  }
  // Take what is waiting, one system call for a bounded batch (a stop request is seen soon).
  const std::size_t n = sock_.receive_many(batch_);
  for (std::size_t i = 0; i < n; ++i) {
    const ReceiveBatch::Datagram d = batch_.datagram(i);
    QueuedMsgType msg;
    msg.data.assign(d.data.begin(), d.data.end());
    msg.addr = sock_.robot_endpoint(d.key);
    msg.timestamp = batch_.timestamp();
    file(std::move(msg));
  }
  batch_.clear();
}

bool ReceiveThread::read_as_caller(std::unique_lock<std::mutex>& lock,
                                   ExchangeClock::time_point deadline) {
  if (reading_ || !running_.load()) return false;
  reading_ = true;
  lock.unlock();
  try {
    read_and_file(deadline);
  } catch (const std::exception& e) {
    // The thread meets the same error on its next read and ends with it; this caller only
    // goes without a reply.
    log::error("ReceiveThread error: {}", e.what());
  }
  lock.lock();
  reading_ = false;
  callers_active_until_ = ExchangeClock::now() + kStandAside;
  filed_cv_.notify_all();
  return true;
}

template <class TakeOne>
bool ReceiveThread::wait_for_datagram(EndpointQueue& queue, ExchangeClock::time_point deadline,
                                      TakeOne&& take_one) {
  std::unique_lock lock(reader_mutex_);
  bool looked = false;  // this call has read the socket at least once
  for (;;) {
    {
      // Under reader_mutex_: whatever a reader filed before giving the role back is seen here.
      std::lock_guard queue_lock(queue.mutex);
      while (!queue.items.empty()) {
        QueuedMsgType msg = std::move(queue.items.front());
        queue.items.pop_front();
        if (take_one(std::move(msg))) return true;
      }
    }
    const auto now = ExchangeClock::now();
    const bool due = now >= deadline;
    if (due && looked) return false;
    callers_active_until_ = now + kStandAside;
    // A passed deadline still takes what the socket already holds.
    if (read_as_caller(lock, due ? now : deadline)) {
      looked = true;
      continue;
    }
    if (due) return false;
    // Someone else reads (or the thread does not run): wait for what they file.
    ++waiting_callers_;
    filed_cv_.wait_until(lock, deadline);
    --waiting_callers_;
  }
}

std::optional<QueuedMsgType> ReceiveThread::get(const IpPortAddrType& addr, double timeout_s) {
  const auto queue = queue_for(addr, false);
  std::optional<QueuedMsgType> out;
  wait_for_datagram(*queue, deadline_in(timeout_s), [&](QueuedMsgType&& msg) {
    out = std::move(msg);
    return true;
  });
  return out;
}

std::optional<QueuedMsgType> ReceiveThread::get_nowait(const IpPortAddrType& addr) {
  return get(addr, 0.0);
}

bool ReceiveThread::take(const IpPortAddrType& from, ExchangeClock::time_point deadline,
                         ReplyHandler handler) {
  const auto queue = queue_for(from, false);
  return wait_for_datagram(*queue, deadline, [&](QueuedMsgType&& msg) {
    return handler(ReceivedDatagram{msg.data, msg.timestamp});
  });
}

bool ReceiveThread::is_empty(const IpPortAddrType& addr) {
  const auto queue = queue_for(addr, false);
  std::unique_lock lock(reader_mutex_);
  read_as_caller(lock, ExchangeClock::now());  // files what has arrived, when nobody else reads
  std::lock_guard queue_lock(queue->mutex);
  return queue->items.empty();
}

void ReceiveThread::run() {
  log::debug("{} started.", kName);
  try {
    while (!stop_.load()) {
      {
        std::unique_lock lock(reader_mutex_);
        // Stand aside while callers read for themselves, and a little after the last one, so a
        // caller's next request does not find the thread on the socket. Nobody wakes the thread
        // for this: it looks again every kStandAside.
        while (!stop_.load() &&
               (reading_ || waiting_callers_ > 0 || ExchangeClock::now() < callers_active_until_)) {
          thread_cv_.wait_for(lock, kStandAside);
        }
        if (stop_.load()) break;
        reading_ = true;
      }
      bool timed_out = false;
      try {
        const auto wait_s = socket_timeout_s_ > 0.0 ? socket_timeout_s_ : 0.0;
        timed_out = sock_.wait(wait_s, wake_fd_) == UdpSocket::Wait::TIMEOUT;
        if (!timed_out) read_and_file(ExchangeClock::time_point::min());
      } catch (...) {
        std::lock_guard lock(reader_mutex_);
        reading_ = false;
        filed_cv_.notify_all();
        throw;
      }
      {
        std::lock_guard lock(reader_mutex_);
        reading_ = false;
        filed_cv_.notify_all();
      }
      if (timed_out && socket_timeout_s_ <= 0.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
  } catch (const std::exception& e) {
    log::error("ReceiveThread error: {}", e.what());
    running_.store(false);
    std::lock_guard lock(state_mutex_);
    error_ = thread_error();
    return;
  }
  log::debug("{} stopped.", kName);
}

}  // namespace velmora_qvx::sdk::velmora_works
