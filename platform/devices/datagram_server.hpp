// What every simulator of devices on loopback does alike: a thread serving a set of bound UDP
// sockets. It reads every datagram the ready sockets hold and hands it to its owner, and sends
// the owner's replies when they fall due, as a device with its Faults sends them (late,
// duplicated, replaced, corrupted, or not at all).
//
// Sockets the owner marks urgent (the devices' fast ports, read every tick of a control loop with
// a millisecond's wait) are served on a thread of their own, as each device on a robot answers
// its fast port by itself: no other device's request, however slow to serve (a whole robot's
// JSON requests at once), holds their replies. The other thread takes the lock one datagram at a
// time and steps aside whenever the urgent one wants it. The urgent thread also asks the system
// for precedence over the host's other threads, as far as it grants it: the robot's devices do
// not wait for the host's processors, so a host busy with something else (a zenoh session
// opening, a build) must not make the simulated ones answer late.
#pragma once

#include <pthread.h>
#include <sys/epoll.h>

#include <array>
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
  // Serving each request on its control port (a JSON request) takes a simulated actuator or
  // encoder this long: its reply leaves that much later, and the serving thread of the control
  // ports is busy meanwhile, as a device's processor is while it works out a request (the
  // hands ignore it). Its fast port is served all the same.
  double control_request_s = 0.0;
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

// A mutex whose holder runs at the precedence of the highest thread waiting for it: the urgent
// lane never waits for a holder that the host's other threads keep off the processors.
class InheritingMutex {
 public:
  InheritingMutex();
  ~InheritingMutex();
  InheritingMutex(const InheritingMutex&) = delete;
  InheritingMutex& operator=(const InheritingMutex&) = delete;
  void lock();
  void unlock();
  bool try_lock();

 private:
  pthread_mutex_t mutex_;
};

class DatagramServer {
 public:
  // A datagram for the owner, called on a serving thread with mutex() held: the index of the
  // socket it came in on (in the order start() was given them), its bytes and its sender.
  using Handler = std::function<void(std::size_t socket, std::span<const std::uint8_t> data,
                                     const velmora_qvx::sdk::velmora_works::WireEndpoint& from)>;

  // `name` opens the server's log lines ("device simulator").
  explicit DatagramServer(std::string name);
  ~DatagramServer();  // stop()
  DatagramServer(const DatagramServer&) = delete;
  DatagramServer& operator=(const DatagramServer&) = delete;

  // Serves the bound `sockets`, which stay the owner's and must outlive the serving, until
  // stop(); socket i is urgent when `urgent[i]` is true (missing entries: not urgent). Throws
  // std::system_error when the wake-up or the readiness sets cannot be made.
  void start(std::vector<velmora_qvx::sdk::velmora_works::UdpSocket*> sockets, Handler handler,
             std::vector<bool> urgent = {});
  // Stops serving and waits for the serving threads; replies not yet due are dropped.
  void stop();
  bool running() const { return running_.load(); }

  // The lock the handler runs under; the owner takes it for its own state.
  InheritingMutex& mutex() const { return mutex_; }
  // Whether every datagram that reached the sockets has been handed to the owner: none waits in
  // any socket or in a serving thread's hand. A datagram sent on loopback is in its socket when
  // the send returns, and the serving threads read under mutex(), so what was sent before this
  // call and is not handled yet is still in a socket, or read and counted. Takes mutex().
  bool drained() const;
  // Whether every reply scheduled so far has been sent (none waits for its time). Takes mutex().
  bool replies_sent() const;
  // Seconds since the server was made.
  double now() const;

  // Queues `reply` to `to` on `sock` as a device with `faults` sends it, `work_s` later than its
  // faults say; with mutex() held. A silent device sends nothing.
  void schedule(const Faults& faults, velmora_qvx::sdk::velmora_works::UdpSocket* sock, Bytes reply,
                const velmora_qvx::sdk::velmora_works::WireEndpoint& to, double work_s = 0.0);
  // From the handler (mutex() held): the thread serving this datagram is busy for `seconds`
  // more once it has let the lock go, as a device's processor is while it works out a request;
  // the datagrams on that thread's sockets wait meanwhile, the other thread's do not.
  void busy_for(double seconds);

 private:
  struct Pending {
    double due = 0.0;
    velmora_qvx::sdk::velmora_works::UdpSocket* sock = nullptr;
    velmora_qvx::sdk::velmora_works::WireEndpoint to;  // as received: no address text per reply
    Bytes data;
    bool operator>(const Pending& other) const { return due > other.due; }
  };

  // One serving thread and the sockets it reads.
  struct Lane {
    bool urgent = false;
    int epoll_fd = -1;
    std::thread thread;
  };

  void serve(Lane& lane);
  // What one wake-up of each lane found ready.
  void serve_urgent(std::span<const epoll_event> ready,
                    velmora_qvx::sdk::velmora_works::ReceiveBatch& batch);
  void serve_other(std::span<const epoll_event> ready,
                   velmora_qvx::sdk::velmora_works::ReceiveBatch& batch);
  // The lock for the urgent lane, which the other lane lets it have first.
  std::unique_lock<InheritingMutex> lock_as_urgent();
  // The lock for the other lane, once the urgent lane does not want it.
  std::unique_lock<InheritingMutex> lock_behind_urgent();
  // What the handler asked with busy_for, cleared; with mutex_ held.
  double take_busy();
  void send_due();
  double next_due() const;

  const std::string name_;
  const double epoch_;
  std::vector<velmora_qvx::sdk::velmora_works::UdpSocket*> sockets_;
  Handler handler_;
  std::vector<Pending> pending_;  // a heap by due time
  mutable InheritingMutex mutex_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stop_{false};
  int wake_fd_ = -1;
  std::array<Lane, 2> lanes_;  // urgent, other
  std::atomic<int> urgent_waiting_{0};
  double busy_s_ = 0.0;      // set by busy_for in the handler, taken by the lane that called it
  std::size_t in_hand_ = 0;  // datagrams the other lane has read and not handled yet
};

}  // namespace velmora_devices
