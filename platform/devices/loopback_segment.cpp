#include "devices/loopback_segment.hpp"

namespace velmora_devices {

LoopbackSegment start_loopback_segment(std::vector<DeviceProfile> devices,
                                       const std::string& robot_network,
                                       const std::string& broadcast_ip) {
  return on_free_loopback_subnet(0, [&](const std::string& prefix) {
    LoopbackSegment segment;
    segment.wire_network = prefix + "0/24";
    segment.link.address_map.add(robot_network, segment.wire_network);
    segment.link.broadcast_ip = broadcast_ip;
    SimulatorOptions options;
    options.address_map = segment.link.address_map;
    options.broadcast_ip = broadcast_ip;
    segment.sim = std::make_unique<DeviceSimulator>(devices, options);
    segment.sim->start();
    return segment;
  });
}

}  // namespace velmora_devices
