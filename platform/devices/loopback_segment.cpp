#include "devices/loopback_segment.hpp"

#include <unistd.h>
#include <cerrno>
#include <system_error>

namespace velmora_devices {

LoopbackSegment start_loopback_segment(std::vector<DeviceProfile> devices,
                                       const std::string& robot_network,
                                       const std::string& broadcast_ip) {
  // 127.0.x.y is left to the machine's own services; segments use 127.1.0.0 - 127.254.255.0.
  constexpr unsigned kSubnets = 254u * 256u;
  const unsigned first = static_cast<unsigned>(::getpid()) * 7919u % kSubnets;
  std::exception_ptr last_error;
  for (unsigned attempt = 0; attempt < 256; ++attempt) {
    const unsigned index = (first + attempt * 131u) % kSubnets;
    const std::string wire =
        "127." + std::to_string(1 + index / 256) + "." + std::to_string(index % 256) + ".0/24";
    LoopbackSegment segment;
    segment.wire_network = wire;
    segment.link.address_map.add(robot_network, wire);
    segment.link.broadcast_ip = broadcast_ip;
    SimulatorOptions options;
    options.address_map = segment.link.address_map;
    options.broadcast_ip = broadcast_ip;
    segment.sim = std::make_unique<DeviceSimulator>(devices, options);
    try {
      segment.sim->start();
      return segment;
    } catch (const std::system_error& e) {
      if (e.code().value() != EADDRINUSE) throw;
      last_error = std::current_exception();
    }
  }
  std::rethrow_exception(last_error);
}

}  // namespace velmora_devices
