// Replies filed per sender by whichever caller is waiting for one, instead of by a receive
// thread: every waiting caller waits for the socket itself, and the first one a datagram wakes
// reads the socket (in batches, without waiting), files what it reads, and wakes the other
// waiters whose replies came along. A reply then reaches a lone waiter with a single wake-up,
// as a plain blocking receive would, and no waiter's reply waits for another waiter to be
// scheduled (a control loop's reading behind a service thread's JSON exchange).
//
// Storage is fixed once a sender is known: each sender has a ring of `per_sender` datagrams of
// up to kMaxDatagram bytes (the oldest is dropped when it is full), so a steady stream of
// replies allocates nothing. Senders beyond `max_senders` are dropped.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "velmora_qvx/sdk/velmora_works/exchange.hpp"
#include "velmora_qvx/sdk/velmora_works/udp_socket.hpp"

namespace velmora_qvx::sdk::velmora_works {

class SocketInbox : public ReplyInbox {
 public:
  // Borrows `sock`, which must outlive the inbox (or be closed only after shutdown()).
  SocketInbox(UdpSocket& sock, std::size_t per_sender = 8, std::size_t max_senders = 4096);
  ~SocketInbox() override;
  SocketInbox(const SocketInbox&) = delete;
  SocketInbox& operator=(const SocketInbox&) = delete;

  bool take(const IpPortAddrType& from, ExchangeClock::time_point deadline,
            ReplyHandler handler) override;

  // Reads all the socket holds now, without waiting, and files it (after another caller's read
  // under way has filed what it read). Then take_filed() sees every datagram that had arrived,
  // however many batches they fill: a round of requests drains all its devices at once.
  void read_waiting();
  // Hands `handler` what is filed from `from`, as take() does, without reading the socket.
  bool take_filed(const IpPortAddrType& from, ReplyHandler handler);
  // take() and take_filed() for a sender known by its wire key (wire_key of the endpoint it
  // was resolved to), for a caller that resolved it once: nothing is looked up by address.
  bool take_wire(std::uint64_t from, ExchangeClock::time_point deadline, ReplyHandler handler);
  bool take_filed_wire(std::uint64_t from, ReplyHandler handler);
  // take_filed_wire for several senders under one hold of the lock, for a caller that drains a
  // whole round at once: `visit` is called with `take`, a callable (key, handler) -> bool that
  // does what take_filed_wire does; `take` is valid only inside `visit`, which must not call the
  // inbox otherwise.
  template <class Visit>
  void take_filed_together(Visit&& visit) {
    std::lock_guard lock(mutex_);
    visit([this](std::uint64_t from, ReplyHandler handler) {
      return take_from(mailbox(from, false), handler);
    });
  }

  // Ends every wait at once; later takes only look at what was filed.
  void shutdown();

  // Datagrams dropped (a full ring, too many senders).
  std::size_t dropped() const { return dropped_.load(); }

 private:
  struct Slot {
    std::array<std::uint8_t, kMaxDatagram> data;
    std::size_t size = 0;
    TimestampType timestamp = 0.0;
  };
  struct Mailbox {
    std::vector<Slot> ring;
    std::size_t head = 0;
    std::size_t count = 0;
  };

  // The wire key of a robot endpoint (resolved once, then cached).
  std::uint64_t key_of(const IpPortAddrType& from);
  Mailbox* mailbox(std::uint64_t key, bool create);
  // Hands the handler the mailbox's datagrams until it accepts one; called with the lock held.
  bool take_from(Mailbox* box, ReplyHandler handler);
  // take() once the sender's key is known; called with `lock` held.
  bool take_locked(std::unique_lock<std::mutex>& lock, std::uint64_t key,
                   ExchangeClock::time_point deadline, ReplyHandler handler);
  // Files the batch just read into the mailboxes; called with the lock held.
  void file_batch();
  // Takes the reading role, runs `read` (which fills batch_ without waiting) without the lock,
  // then files what it read and wakes the other waiters; on an error the role is given back and
  // the error passed on. Called with `lock` held and the role free.
  template <class Read>
  void read_as_reader(std::unique_lock<std::mutex>& lock, Read&& read);

  UdpSocket& sock_;
  const std::size_t per_sender_;
  const std::size_t max_senders_;
  int wake_fd_ = -1;
  std::atomic<bool> shut_{false};
  std::atomic<std::size_t> dropped_{0};

  std::mutex mutex_;
  std::condition_variable cv_;
  bool reading_ = false;
  std::unordered_map<std::uint64_t, Mailbox> boxes_;
  std::unordered_map<IpPortAddrType, std::uint64_t> keys_;
  ReceiveBatch batch_;  // used only by the caller holding the reading role
};

}  // namespace velmora_qvx::sdk::velmora_works
