// A stand-in of the external walking controller on loopback: it takes command datagrams on its
// command port and keeps their texts, and sends state datagrams from its state port to
// whichever link a test names. It answers nothing by itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora_devices {

class WalkingControllerSimulator {
 public:
  // Binds `ip` (a 127.0.0.0/8 address) on both ports and starts serving. Port 0 takes a free
  // one (see command_port(), state_port()). std::system_error when a port cannot be bound.
  WalkingControllerSimulator(const std::string& ip, std::uint16_t command_port,
                             std::uint16_t state_port);
  ~WalkingControllerSimulator();
  WalkingControllerSimulator(const WalkingControllerSimulator&) = delete;
  WalkingControllerSimulator& operator=(const WalkingControllerSimulator&) = delete;

  std::uint16_t command_port() const { return command_port_; }
  std::uint16_t state_port() const { return state_port_; }

  // The command texts received so far, in order.
  std::vector<std::string> commands() const;
  // Waits until `n` commands have arrived; false when `timeout` passed first.
  bool wait_for_commands(std::size_t n, std::chrono::milliseconds timeout) const;

  // Sends `payload` as one datagram from the state port to `ip`:`port`.
  void send_state(const std::string& payload, const std::string& ip, std::uint16_t port) const;

 private:
  void serve();

  int command_fd_ = -1;
  int state_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t command_port_ = 0;
  std::uint16_t state_port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::string> commands_;
  std::thread thread_;
};

}  // namespace velmora_devices
