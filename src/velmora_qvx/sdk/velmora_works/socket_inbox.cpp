#include "velmora_qvx/sdk/velmora_works/socket_inbox.hpp"

#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace velmora_qvx::sdk::velmora_works {

SocketInbox::SocketInbox(UdpSocket& sock, std::size_t per_sender, std::size_t max_senders)
    : sock_(sock),
      per_sender_(per_sender == 0 ? 1 : per_sender),
      max_senders_(max_senders == 0 ? 1 : max_senders) {
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
}

SocketInbox::~SocketInbox() {
  shutdown();
  ::close(wake_fd_);
}

void SocketInbox::shutdown() {
  shut_.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  std::lock_guard lock(mutex_);
  cv_.notify_all();
}

std::uint64_t SocketInbox::key_of(const IpPortAddrType& from) {
  // Called with mutex_ held.
  const auto it = keys_.find(from);
  if (it != keys_.end()) return it->second;
  const auto wire = sock_.resolve(from, /*check_guard=*/false);
  const std::uint64_t key = wire_key(wire);
  keys_.emplace(from, key);
  return key;
}

SocketInbox::Mailbox* SocketInbox::mailbox(std::uint64_t key, bool create) {
  const auto it = boxes_.find(key);
  if (it != boxes_.end()) return &it->second;
  if (!create || boxes_.size() >= max_senders_) return nullptr;
  Mailbox& box = boxes_[key];
  box.ring.resize(per_sender_);
  return &box;
}

bool SocketInbox::take_from(Mailbox* box, ReplyHandler handler) {
  if (!box) return false;
  while (box->count > 0) {
    const Slot& slot = box->ring[box->head];
    box->head = (box->head + 1) % box->ring.size();
    --box->count;
    if (handler(ReceivedDatagram{{slot.data.data(), slot.size}, slot.timestamp})) return true;
  }
  return false;
}

template <class Read>
void SocketInbox::read_as_reader(std::unique_lock<std::mutex>& lock, Read&& read) {
  reading_ = true;
  lock.unlock();
  try {
    read();
  } catch (...) {
    lock.lock();
    reading_ = false;
    batch_.clear();
    cv_.notify_all();
    throw;
  }
  lock.lock();
  reading_ = false;
  file_batch();
  cv_.notify_all();
}

void SocketInbox::read_waiting() {
  // Batch after batch until the socket is empty: a datagram a single batch left behind would be
  // read after the next request left, and taken for its reply. Bounded, against a sender that
  // floods the socket as fast as it is read (no socket buffer holds that many).
  constexpr int kMostBatches = 64;
  std::unique_lock lock(mutex_);
  for (int batch = 0; batch < kMostBatches; ++batch) {
    // Another caller's read takes no wait: what it is reading (a stale reply among it) is filed
    // once it is done, before anything here is taken as filed.
    cv_.wait(lock, [&] { return !reading_ || shut_.load(); });
    if (shut_.load()) return;
    std::size_t read = 0;
    read_as_reader(lock, [&] { read = sock_.receive_many(batch_); });
    if (read < ReceiveBatch::kCapacity) return;
  }
}

bool SocketInbox::take_filed(const IpPortAddrType& from, ReplyHandler handler) {
  std::lock_guard lock(mutex_);
  return take_from(mailbox(key_of(from), false), handler);
}

bool SocketInbox::take_filed_wire(std::uint64_t from, ReplyHandler handler) {
  std::lock_guard lock(mutex_);
  return take_from(mailbox(from, false), handler);
}

bool SocketInbox::take(const IpPortAddrType& from, ExchangeClock::time_point deadline,
                       ReplyHandler handler) {
  std::unique_lock lock(mutex_);
  return take_locked(lock, key_of(from), deadline, handler);
}

bool SocketInbox::take_wire(std::uint64_t from, ExchangeClock::time_point deadline,
                            ReplyHandler handler) {
  std::unique_lock lock(mutex_);
  return take_locked(lock, from, deadline, handler);
}

bool SocketInbox::take_locked(std::unique_lock<std::mutex>& lock, std::uint64_t key,
                              ExchangeClock::time_point deadline, ReplyHandler handler) {
  bool looked = false;  // this call has read the socket at least once since its deadline
  for (;;) {
    if (take_from(mailbox(key, false), handler)) return true;
    if (shut_.load()) return false;
    if (reading_) {
      // Another caller is filing what the socket holds, which takes it no wait: what it reads
      // is filed in a moment. Never the end of this wait, even past its deadline: the reply
      // may be among what it read.
      cv_.wait(lock, [&] { return !reading_ || shut_.load(); });
      continue;
    }
    const auto now = ExchangeClock::now();
    const bool due = now >= deadline;
    if (due && looked) return false;
    if (!due) {
      // Each waiter waits for the socket by itself, holding no role: a datagram wakes every
      // waiter, and whichever comes first files it. None depends on another (busy with its own
      // reply's handling, or kept off the processors by the host) to read its reply for it.
      lock.unlock();
      UdpSocket::Wait woken = UdpSocket::Wait::TIMEOUT;
      try {
        woken = sock_.wait(std::chrono::duration<double>(deadline - now).count(), wake_fd_);
      } catch (...) {
        lock.lock();
        throw;
      }
      lock.lock();
      // On a time-out the loop comes back here due, and looks at the socket once more.
      if (woken != UdpSocket::Wait::READABLE) continue;
      if (reading_) continue;
    }
    // A read that takes only what has arrived; a deadline that has passed still takes it.
    read_as_reader(lock, [&] { sock_.receive_many(batch_); });
    if (due) looked = true;
  }
}

void SocketInbox::file_batch() {
  const TimestampType timestamp = batch_.timestamp();
  for (std::size_t i = 0; i < batch_.count(); ++i) {
    const ReceiveBatch::Datagram datagram = batch_.datagram(i);
    Mailbox* box = mailbox(datagram.key, true);
    if (!box) {
      dropped_.fetch_add(1);
      continue;
    }
    if (box->count == box->ring.size()) {
      box->head = (box->head + 1) % box->ring.size();
      --box->count;
      dropped_.fetch_add(1);
    }
    Slot& slot = box->ring[(box->head + box->count) % box->ring.size()];
    std::memcpy(slot.data.data(), datagram.data.data(), datagram.data.size());
    slot.size = datagram.data.size();
    slot.timestamp = timestamp;
    ++box->count;
  }
  batch_.clear();
}

}  // namespace velmora_qvx::sdk::velmora_works
