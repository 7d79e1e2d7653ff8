// The two worker threads that share the client's socket: SendThread drains a queue of
// outgoing datagrams onto it, ReceiveThread files every datagram read in a queue of its sender
// endpoint, so a caller waiting for one device reads only that device's datagrams (a waiting
// caller reads the socket itself, see ReceiveThread).
//
// Both threads borrow the socket; their owner creates it, stops and joins the threads, and
// only then closes it. `stop()` never waits; `join()` does, and both threads see a stop
// request at once (the send thread waits on its queue, the receive thread also on a wake-up
// descriptor), so stopping takes microseconds rather than a socket time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "velmora_qvx/sdk/velmora_works/exchange.hpp"
#include "velmora_qvx/sdk/velmora_works/types.hpp"
#include "velmora_qvx/sdk/velmora_works/udp_socket.hpp"

namespace velmora_qvx::sdk::velmora_works {

class SendThread {
 public:
  static constexpr std::string_view kName = "UDPSendThread";

  // Datagrams beyond `max_queue` push the oldest queued one out.
  explicit SendThread(UdpSocket& sock, std::size_t max_queue = 65536);
  ~SendThread();  // stops and joins
  SendThread(const SendThread&) = delete;
  SendThread& operator=(const SendThread&) = delete;

  // Launches the thread; a second call throws std::logic_error. A stop requested before the
  // start is honoured: the thread then ends at once.
  void start();
  // Sets the stop flag and returns at once; queued datagrams are then never sent.
  void stop();
  bool stopped() const { return stop_.load(); }
  // Waits for the thread to end (no effect when it never started).
  void join();

  // Queues one datagram for a robot endpoint, stamped with the current wall-clock time, and
  // returns at once. Throws, and queues nothing, when the destination is not an IPv4 address
  // (std::invalid_argument) or is refused by the loopback guard (ZDException).
  void send(Bytes data, const IpPortAddrType& address);
  // The same with an "ip:port" text; std::invalid_argument when it does not split into an
  // address and a port number.
  void send(Bytes data, std::string_view address);

  std::size_t queued() const;
  // Datagrams pushed out of a full queue, plus datagrams whose send failed.
  std::size_t dropped() const { return dropped_.load(); }
  // The error that ended the thread (a ZDException with the socket error nested), if any.
  std::exception_ptr error() const;

 private:
  void run();

  UdpSocket& sock_;
  const std::size_t max_queue_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<QueuedMsgType> queue_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> dropped_{0};
  bool started_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

// The socket is read by whoever needs its datagrams: the receive thread while nobody waits for
// a reply, and a caller that waits for one (get, or an exchange's take) while the thread runs.
// Such a caller reads the socket itself, files every datagram it reads in its sender's queue
// and wakes the other waiters, so a reply reaches a lone waiter with one wake-up, as a plain
// blocking receive would, instead of one for the thread and one for the caller. The thread
// stands aside while callers wait and for kStandAside after the last one; then it reads again,
// so datagrams nobody asked for are still filed. Only one reads at a time.
class ReceiveThread : public ReplyInbox {
 public:
  static constexpr std::string_view kName = "UDPReceiveThread";
  static constexpr std::chrono::milliseconds kStandAside{20};

  // `socket_timeout_s`: how long one receive waits (0: do not wait, sleep 2 ms between
  // attempts). Each sender keeps at most `max_per_endpoint` datagrams (the oldest are
  // dropped); datagrams from more than `max_endpoints` distinct senders are dropped.
  explicit ReceiveThread(UdpSocket& sock, double socket_timeout_s = 0.002,
                         std::size_t max_per_endpoint = 1024, std::size_t max_endpoints = 4096);
  ~ReceiveThread() override;  // stops and joins
  ReceiveThread(const ReceiveThread&) = delete;
  ReceiveThread& operator=(const ReceiveThread&) = delete;

  void start();
  void stop();
  bool stopped() const { return stop_.load(); }
  void join();

  // The oldest datagram from `addr`, waiting up to `timeout_s` for one; none when none came.
  // These three work before the start and after the end of the thread, on what was received.
  std::optional<QueuedMsgType> get(const IpPortAddrType& addr, double timeout_s = 0.1);
  std::optional<QueuedMsgType> get_nowait(const IpPortAddrType& addr);
  bool is_empty(const IpPortAddrType& addr);
  // The exchange's view of the queues (see exchange.hpp).
  bool take(const IpPortAddrType& from, ExchangeClock::time_point deadline,
            ReplyHandler handler) override;

  std::size_t dropped() const { return dropped_.load(); }
  std::exception_ptr error() const;

 private:
  struct EndpointQueue {
    std::mutex mutex;
    std::deque<QueuedMsgType> items;
  };

  // The queue of `addr`, created when missing (always for readers; for the receive thread
  // only while the endpoint bound allows).
  std::shared_ptr<EndpointQueue> queue_for(const IpPortAddrType& addr, bool bounded);
  void file(QueuedMsgType msg);
  void run();
  // Reads what the socket holds, waiting until `deadline` for the first datagram, and files
  // it; called by the holder of the reading role without reader_mutex_. Throws the socket's
  // error.
  void read_and_file(ExchangeClock::time_point deadline);
  // A caller's read: takes the reading role when it is free and the thread runs (false, and
  // nothing read, otherwise), reads until `deadline` and gives the role back. A failing read is
  // logged and counts as nothing read. Called with `lock` on reader_mutex_ held.
  bool read_as_caller(std::unique_lock<std::mutex>& lock, ExchangeClock::time_point deadline);
  // Hands `take_one` the queue's datagrams, oldest first, until it accepts one, waiting until
  // `deadline` (reading the socket itself when it may); the common path of get and take.
  template <class TakeOne>
  bool wait_for_datagram(EndpointQueue& queue, ExchangeClock::time_point deadline,
                         TakeOne&& take_one);

  UdpSocket& sock_;
  const double socket_timeout_s_;
  const std::size_t max_per_endpoint_;
  const std::size_t max_endpoints_;
  std::mutex map_mutex_;
  std::unordered_map<IpPortAddrType, std::shared_ptr<EndpointQueue>> queues_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> running_{false};  // started and not stopped: callers may read the socket
  std::atomic<std::size_t> dropped_{0};
  int wake_fd_ = -1;
  mutable std::mutex state_mutex_;
  bool started_ = false;
  std::exception_ptr error_;

  // The reading role and who waits for it. Lock order: reader_mutex_, then a queue's mutex.
  std::mutex reader_mutex_;
  std::condition_variable filed_cv_;   // callers: something was filed, or the role is free
  std::condition_variable thread_cv_;  // the thread standing aside
  bool reading_ = false;
  ReceiveBatch batch_;  // used only by the holder of the reading role
  int waiting_callers_ = 0;
  ExchangeClock::time_point callers_active_until_{};

  std::thread thread_;
};

}  // namespace velmora_qvx::sdk::velmora_works
