// A simulated robot segment on a loopback /24 that no other process is using, for tests and
// demos that run side by side: the devices keep their robot addresses (192.168.137.x) and
// the returned settings map them, and the segment's broadcast address, to the chosen subnet.
#pragma once

#include <unistd.h>
#include <cerrno>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "devices/device_simulator.hpp"
#include "velmora_qvx/sdk/velmora_works/settings.hpp"

namespace velmora_devices {

// Calls `start` with the prefix ("127.a.b.") of one loopback /24 after another until it returns
// without an address-in-use error, and gives back what it returns. The subnets start from one
// derived from the process id and `salt` (so simulators of one process start apart); 127.0.x.y
// is left to the machine's own services. Rethrows the last address-in-use error when none of
// 256 tries is free, any other error at once.
template <class Start>
auto on_free_loopback_subnet(unsigned salt, Start&& start) -> decltype(start(std::string{})) {
  constexpr unsigned kSubnets = 254u * 256u;
  const unsigned first = (static_cast<unsigned>(::getpid()) * 7919u + salt) % kSubnets;
  std::exception_ptr last_error;
  for (unsigned attempt = 0; attempt < 256; ++attempt) {
    const unsigned index = (first + attempt * 131u) % kSubnets;
    const std::string prefix =
        "127." + std::to_string(1 + index / 256) + "." + std::to_string(index % 256) + ".";
    try {
      return start(prefix);
    } catch (const std::system_error& e) {
      if (e.code().value() != EADDRINUSE) throw;
      last_error = std::current_exception();
    }
  }
  std::rethrow_exception(last_error);
}

struct LoopbackSegment {
  std::unique_ptr<DeviceSimulator> sim;
  // Device-link settings that reach the simulated devices (address map and broadcast
  // address); time-outs are the robot's unless changed by the caller.
  velmora_qvx::sdk::velmora_works::DeviceLinkSettings link;
  // The loopback /24 the segment runs on, e.g. "127.23.4.0/24".
  std::string wire_network;
};

// Starts the devices (robot addresses inside `robot_network`, a /24) on the first free
// loopback /24, trying subnets from one derived from the process id. Throws the last bind
// error when none is free. A robot's device set brings the load of its body; plain profiles are
// weightless. `clock`: the devices' time (SimulatorOptions::clock).
LoopbackSegment start_loopback_segment(DeviceSet devices,
                                       const std::string& robot_network = "192.168.137.0/24",
                                       const std::string& broadcast_ip = "192.168.137.255",
                                       std::function<double()> clock = {});
LoopbackSegment start_loopback_segment(std::vector<DeviceProfile> devices,
                                       const std::string& robot_network = "192.168.137.0/24",
                                       const std::string& broadcast_ip = "192.168.137.255");

}  // namespace velmora_devices
