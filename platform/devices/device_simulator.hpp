// Simulated smart devices on loopback, each on its own address, speaking the device
// protocol: discovery, JSON requests and fast packets.
//
// Discovery: the robot's segment broadcast address (a setting, 192.168.137.255 by default)
// goes through the same address map as the devices, so it lands on the simulated segment's
// own "broadcast" address (127.0.0.255 for 127.0.0.0/24). The simulator listens there on the
// discovery port and, for every query, lets each device answer from its own address and port
// 2334, as the devices on a real segment would. A client needs nothing but the address map.
//
// One thread serves the devices' fast ports and another the rest (DatagramServer), so a request
// to a control port never holds a fast reply; replies can be delayed, duplicated, replaced or sent
// from another port (fault injection for tests).
//
// With a load (DeviceSet::load: a robot's weight, and the stops of its linkages) a request is
// answered, as a robot's devices answer, at once: each device it reaches moves on to the
// request's time under the torques and stops last computed, which is cheap. The weight itself is
// computed off the reply path. On the steady clock a thread of the simulator's own steps the load
// every millisecond of device time while the simulator serves: it takes every device's position at
// that time, computes the torques outside the lock the replies take, then hands them to the
// devices; a load slower than that (a sanitized build, a loaded machine) is simply taken less
// often, and no device answers later for it. On a test's clock (SimulatorOptions::clock) the
// devices move on together at each request instead, in steps of about a millisecond with the load
// taken afresh before each: the test waits for them, and the same steps give the same motion on any
// machine. Without a load each device moves on by itself when it is asked.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "devices/datagram_server.hpp"
#include "devices/device_load.hpp"
#include "devices/device_table.hpp"
#include "devices/simulated_device.hpp"
#include "velmora_qvx/sdk/velmora_works/address_map.hpp"
#include "velmora_qvx/sdk/velmora_works/udp_socket.hpp"

namespace velmora_devices {

struct SimulatorOptions {
  // Robot addresses -> loopback; every device and the broadcast address must map into
  // 127.0.0.0/8.
  velmora_qvx::sdk::velmora_works::AddressMap address_map;
  std::string broadcast_ip = "192.168.137.255";
  VelmoraUDPPort discovery_port = 2334;
  // The devices' time in seconds: what their joints move on and their reboots wait by. Empty:
  // the serving thread's steady clock. A test that steps a robot faster than real time gives
  // its own (it never goes back); the load is then stepped on the requests' path, to the
  // request's time, in steps of a millisecond.
  std::function<double()> clock;
};

class DeviceSimulator {
 public:
  // Weightless devices.
  DeviceSimulator(std::vector<DeviceProfile> devices, SimulatorOptions options = {});
  // A robot's devices under the load of its body.
  DeviceSimulator(DeviceSet devices, SimulatorOptions options = {});
  ~DeviceSimulator();  // stop()
  DeviceSimulator(const DeviceSimulator&) = delete;
  DeviceSimulator& operator=(const DeviceSimulator&) = delete;

  // Binds every socket and starts serving (and, with a load on the steady clock, stepping the
  // load: its first torques are computed before the first request is served). Throws
  // std::invalid_argument when an address does not map to loopback, std::system_error when a socket
  // cannot be bound (for example an address already in use); nothing stays bound then.
  void start();
  // Stops serving and closes every socket; waits for the serving thread and the load's.
  void stop();
  bool running() const { return server_.running(); }

  std::vector<std::string> names() const;
  const DeviceProfile& profile(const std::string& name) const;
  // The loopback address the device listens on.
  std::string wire_ip(const std::string& name) const;
  std::string wire_broadcast_ip() const;

  // The device's state now (moved on to now under the torques last computed).
  DeviceState state(const std::string& name);
  void set_position(const std::string& name, double position);
  void set_faults(const std::string& name, Faults faults);
  // Every datagram the device received (the last few thousand), oldest first.
  std::vector<ReceivedDatagram> received(const std::string& name);
  std::size_t discovery_queries() const { return discovery_queries_.load(); }
  // Waits, up to `limit`, until every datagram sent to the devices so far has been handled; on
  // a test's clock that is what keeps the devices' time from running ahead of the commands a
  // loaded machine is slow to handle. Whether it had.
  bool wait_until_handled(std::chrono::milliseconds limit);
  // The same, and then until every reply they scheduled has been sent, late ones too: on a
  // test's clock a reply late for its round is then always taken by the host's next round.
  bool wait_until_replied(std::chrono::milliseconds limit);

 private:
  struct Device;
  struct Listener;

  Device& device(const std::string& name);
  const Device& device(const std::string& name) const;
  double now() const { return options_.clock ? options_.clock() : server_.now(); }
  // On a test's clock: every device brought up to `t` under the load, the load taken afresh at
  // each step (nothing without a load, or on the steady clock). server_.mutex() held.
  void advance_under_load(double t);
  // The load's own thread on the steady clock: every millisecond, the devices' positions copied
  // out under server_.mutex(), their torques computed without it, then handed to them.
  void step_load(std::stop_token stop);
  // One such step at the devices' present time.
  void step_load_once();
  // The load's torques and stops for load_positions_; each device's handed to it.
  void take_load();
  void hand_load(Device& device, std::size_t i);
  // Called by the server with its lock held.
  void on_datagram(Listener& listener, std::span<const std::uint8_t> data,
                   const velmora_qvx::sdk::velmora_works::WireEndpoint& from);
  // `work_s`: how long the device works on the request before its reply leaves.
  void schedule(Device& device, VelmoraUDPPort port, Bytes reply,
                const velmora_qvx::sdk::velmora_works::WireEndpoint& to, double work_s = 0.0);

  SimulatorOptions options_;
  std::vector<std::unique_ptr<Device>> devices_;
  std::shared_ptr<DeviceLoad> load_;
  // On a test's clock: the devices' time up to which the load has moved them.
  double load_time_ = 0.0;
  // Each device's position handed to the load and its torque from it. Only the one thread that
  // steps the load uses them (under server_.mutex() on a test's clock).
  std::vector<double> load_positions_, load_torques_, load_lower_, load_upper_;
  std::jthread load_thread_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::atomic<std::size_t> discovery_queries_{0};
  DatagramServer server_{"device simulator"};
};

}  // namespace velmora_devices
