/*
 * Tries a device simulator on one loopback subnet after another until it starts, and returns it
 * with link settings that share its address map.
 */
#include "devices/loopback_segment.hpp"

namespace velmora_devices {

LoopbackSegment start_loopback_segment(DeviceSet devices, const std::string& robot_network,
                                       const std::string& broadcast_ip,
                                       std::function<double()> clock) {
  return on_free_loopback_subnet(0, [&](const std::string& prefix) {
    LoopbackSegment segment;
    segment.wire_network = prefix + "0/24";
    segment.link.address_map.add(robot_network, segment.wire_network);
    segment.link.broadcast_ip = broadcast_ip;
    segment.link.bind_ip = "127.0.0.1";  // every device is on loopback
    SimulatorOptions options;
    options.address_map = segment.link.address_map;
    options.broadcast_ip = broadcast_ip;
    options.clock = clock;
    // Devices and clock are copied, not moved, because this lambda runs again with the next prefix
    // when a subnet is taken.
    segment.sim = std::make_unique<DeviceSimulator>(devices, options);
    // An address-in-use std::system_error from here drops this attempt's segment and simulator
    // before the next try; other errors go to the caller.
    segment.sim->start();
    return segment;
  });
}

LoopbackSegment start_loopback_segment(std::vector<DeviceProfile> devices,
                                       const std::string& robot_network,
                                       const std::string& broadcast_ip) {
  return start_loopback_segment(DeviceSet{std::move(devices), nullptr}, robot_network,
                                broadcast_ip);
}

}  // namespace velmora_devices
