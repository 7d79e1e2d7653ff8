// A motor service on loopback with simulated devices and a zenoh querier connected to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "devices/device_simulator.hpp"
#include "support/free_port.hpp"
#include "support/log_capture.hpp"
#include "velmora_ffi/zenoh.hpp"
#include "velmora_qvx/sdk/motor/motor_server.hpp"

namespace velmora_qvx::sdk::motor::testing {

namespace zn = velmora_ffi::zenoh;
using Bytes = std::vector<std::uint8_t>;

// A free TCP port on 127.0.0.1 (released again, so a listener can take it).
using velmora_test::free_tcp_port;

// zenoh settings of a peer on 127.0.0.1 with scouting off.
std::vector<zn::ConfigEntry> loopback_peer(const std::string& listen, const std::string& connect);

using velmora_test::LogCapture;

// Devices with robot addresses 192.168.137.<id>, simulated on <network>.<id>, where network is
// a loopback /24 that no other process uses (such as "127.23.4"): test programs and suites
// running side by side never meet on one subnet. Device names are "m<id>".
class Segment {
 public:
  struct Device {
    int id;
    std::string type = "actuator";
    double max_velocity = 6.0;
  };
  explicit Segment(const std::vector<Device>& devices);

  static std::string name(int id) { return "m" + std::to_string(id); }
  static std::string robot_ip(int id) { return "192.168.137." + std::to_string(id); }

  // Datagrams a device received since the last mark(), on one port, waiting until at least
  // `count` arrived (or two seconds passed).
  std::vector<Bytes> received(int id, std::uint16_t port, std::size_t count = 0);
  void mark(int id);
  void set_faults(int id, velmora_devices::Faults faults) { sim->set_faults(name(id), faults); }

  std::string network;
  std::unique_ptr<velmora_devices::DeviceSimulator> sim;

 private:
  std::map<int, std::size_t> marks_;
};

using Devices = std::vector<Segment::Device>;

struct Replies {
  std::vector<zn::Reply> all;
  std::vector<Bytes> ok_payloads() const;
  // Payloads of the ok replies on one key.
  std::vector<Bytes> ok_on(const std::string& key) const;
  // Texts of the error replies.
  std::vector<std::string> errors() const;
};

// The service settings for a segment: the robot's addresses mapped to it, zenoh on loopback.
MotorServerSettings loopback_settings(const std::string& network, int zenoh_port);

class MotorRig {
 public:
  // Changes the service's settings before it starts; given the segment's loopback network.
  using Adjust = std::function<void(MotorServerSettings&, const std::string& network)>;

  explicit MotorRig(const std::vector<Segment::Device>& devices, double poll_pause_s = 1.0 / 120.0,
                    const Adjust& adjust = {});

  Replies get(const std::string& selector, std::optional<Bytes> value = {});

  LogCapture log{"TRACE", "%v"};
  Segment segment;
  std::unique_ptr<MotorServer> server;
  std::optional<zn::Session> client;
};

// Clients that keep asking the rig's service for "info" on ids no device has, one thread and id
// (200, 201, ...) each: every probe waits out the service's reply time-out. They stop when the
// object ends.
class AbsentIdProbers {
 public:
  AbsentIdProbers(MotorRig& rig, int clients);
  ~AbsentIdProbers();
  AbsentIdProbers(const AbsentIdProbers&) = delete;
  AbsentIdProbers& operator=(const AbsentIdProbers&) = delete;

  // Probes answered so far, over all clients.
  std::size_t probes() const { return probes_.load(); }

 private:
  std::atomic<bool> probing_{true};
  std::atomic<std::size_t> probes_{0};
  std::vector<std::thread> threads_;
};

// The 13-byte answer to a reading request.
Bytes pvc_answer(float position, float velocity, float torque);

}  // namespace velmora_qvx::sdk::motor::testing
