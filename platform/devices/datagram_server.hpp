// What every simulator of devices on loopback does alike: one thread serving a set of bound UDP
// sockets. It reads every datagram the ready sockets hold and hands it to its owner, and sends
// the owner's replies when they fall due, as a device with its Faults sends them (late,
// duplicated, replaced, corrupted, or not at all).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "velmora_qvx/sdk/velmora_works/types.hpp"
#include "velmora_qvx/sdk/velmora_works/udp_socket.hpp"

namespace velmora_devices {

using velmora_qvx::sdk::velmora_works::Bytes;
using velmora_qvx::sdk::velmora_works::VelmoraUDPPort;

// How a device misbehaves.
struct Faults {
  bool silent = false;                            // never answers (it still receives)
  double reply_delay_s = 0.0;                     // every reply leaves this late
  int extra_copies = 0;                           // each reply is sent this many more times
  std::optional<Bytes> raw_reply = std::nullopt;  // sent instead of every real reply
  std::optional<VelmoraUDPPort> reply_from_port = std::nullopt;  // replies leave from this port
  std::optional<std::size_t> corrupt_byte = std::nullopt;  // this byte of each reply is inverted
  // The next this many replies of a simulated actuator or encoder are lost, as datagrams are on
  // a real network (counted down as they are lost; the hands ignore it).
  int lost_replies = 0;
  // A simulated actuator or encoder answers each reading (GET_PVC) with the one it took at the
  // reading before (the first with its own): a host whose readings are a round old, as the
  // robot's PD law is designed for (its torque computed from a reading one tick old). The
  // hands ignore it.
  bool readings_a_round_late = false;
};

// A reply as a device with `faults` sends it (replaced or corrupted).
Bytes faulty_reply(const Faults& faults, const Bytes& reply);

struct ReceivedDatagram {
  VelmoraUDPPort port = 0;
  Bytes data;
};

// Appends a received datagram to a device's log, which keeps the last few thousand.
void keep_received(std::deque<ReceivedDatagram>& log, VelmoraUDPPort port,
                   std::span<const std::uint8_t> data);

class DatagramServer {
 public:
  // A datagram for the owner, called on the serving thread with mutex() held: the index of the
  // socket it came in on (in the order start() was given them), its bytes and its sender.
  using Handler = std::function<void(std::size_t socket, std::span<const std::uint8_t> data,
                                     const velmora_qvx::sdk::velmora_works::WireEndpoint& from)>;

  // `name` opens the server's log lines ("device simulator").
  explicit DatagramServer(std::string name);
  ~DatagramServer();  // stop()
  DatagramServer(const DatagramServer&) = delete;
  DatagramServer& operator=(const DatagramServer&) = delete;

  // Serves the bound `sockets`, which stay the owner's and must outlive the serving, until
  // stop(). Throws std::system_error when the wake-up or the readiness set cannot be made.
  void start(std::vector<velmora_qvx::sdk::velmora_works::UdpSocket*> sockets, Handler handler);
  // Stops serving and waits for the thread; replies not yet due are dropped.
  void stop();
  bool running() const { return running_.load(); }

  // The lock the handler runs under; the owner takes it for its own state.
  std::mutex& mutex() const { return mutex_; }
  // Whether every datagram that reached the sockets has been handed to the owner: none waits in
  // any socket. A datagram sent on loopback is in its socket when the send returns, and the
  // serving thread reads and handles under mutex(), so what was sent before this call and is
  // not handled yet is still in a socket. Takes mutex().
  bool drained() const;
  // Whether every reply scheduled so far has been sent (none waits for its time). Takes mutex().
  bool replies_sent() const;
  // Seconds since the server was made.
  double now() const;

  // Queues `reply` to `to` on `sock` as a device with `faults` sends it; with mutex() held.
  // A silent device sends nothing.
  void schedule(const Faults& faults, velmora_qvx::sdk::velmora_works::UdpSocket* sock, Bytes reply,
                const velmora_qvx::sdk::velmora_works::WireEndpoint& to);

 private:
  struct Pending {
    double due = 0.0;
    velmora_qvx::sdk::velmora_works::UdpSocket* sock = nullptr;
    velmora_qvx::sdk::velmora_works::WireEndpoint to;  // as received: no address text per reply
    Bytes data;
    bool operator>(const Pending& other) const { return due > other.due; }
  };

  void serve();
  void send_due();
  double next_due() const;

  const std::string name_;
  const double epoch_;
  std::vector<velmora_qvx::sdk::velmora_works::UdpSocket*> sockets_;
  Handler handler_;
  std::vector<Pending> pending_;  // a heap by due time
  mutable std::mutex mutex_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  int wake_fd_ = -1;
  int epoll_fd_ = -1;
  std::thread thread_;
};

}  // namespace velmora_devices
