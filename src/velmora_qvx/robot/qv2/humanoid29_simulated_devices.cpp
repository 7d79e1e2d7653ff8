/*
 * Builds one actuator profile per address, taking the addresses from the fixed actuator table when
 * the variant has a revision and from `actuator.ip` otherwise.
 */
#include "velmora_qvx/robot/qv2/humanoid29_simulated_devices.hpp"

#include <string>

namespace velmora_qvx::robot::qv2 {

std::vector<velmora_devices::DeviceProfile> humanoid29_simulated_devices(
    const Humanoid29Variant& variant, const velmora_core::ConfigNode& parameters) {
  std::vector<std::string> ips;
  if (variant.revision) {
    for (const auto& row : actuator29_table()) ips.emplace_back(row.ip);
  } else {
    ips = parameters.section("actuator").get("ip", std::vector<std::string>{});
  }
  std::vector<velmora_devices::DeviceProfile> out;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    velmora_devices::DeviceProfile p;
    // Names count from zero in address order, so the third address becomes "joint2".
    p.name = "joint" + std::to_string(i);
    p.ip = ips[i];
    p.type = "actuator";
    p.max_velocity = 360.0;  // degrees per second
    out.push_back(p);
  }
  return out;
}

}  // namespace velmora_qvx::robot::qv2
