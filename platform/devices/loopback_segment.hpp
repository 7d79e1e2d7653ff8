// A simulated robot segment on a loopback /24 that no other process is using, for tests and
// demos that run side by side: the devices keep their robot addresses (192.168.137.x) and
// the returned settings map them, and the segment's broadcast address, to the chosen subnet.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "devices/device_simulator.hpp"
#include "velmora_qvx/sdk/velmora_works/settings.hpp"

namespace velmora_devices {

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
// error when none is free.
LoopbackSegment start_loopback_segment(std::vector<DeviceProfile> devices,
                                       const std::string& robot_network = "192.168.137.0/24",
                                       const std::string& broadcast_ip = "192.168.137.255");

}  // namespace velmora_devices
