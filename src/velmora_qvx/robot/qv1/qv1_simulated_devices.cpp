#include "velmora_qvx/robot/qv1/qv1_simulated_devices.hpp"

#include <string>

namespace velmora_qvx::robot::qv1 {

std::vector<velmora_devices::DeviceProfile> qv1_simulated_devices(
    const Qv1Revision& revision, const velmora_core::ConfigNode& parameters,
    double encoder_angle_rad) {
  std::vector<velmora_devices::DeviceProfile> out;
  for (std::size_t i = 0; i < revision.actuators.size(); ++i) {
    velmora_devices::DeviceProfile p;
    p.name = "joint" + std::to_string(i);
    p.ip = std::string(revision.actuators[i].ip);
    p.type = "actuator";
    p.max_velocity = 360.0;  // degrees per second
    out.push_back(p);
  }
  const YAML::Node configured = parameters.section("sensor_abs_encoder").raw("ip");
  for (std::size_t k = 0; k < revision.encoders.size(); ++k) {
    const auto& row = revision.encoders[k];
    std::string ip(row.ip);
    if (ip.empty()) {
      if (!configured || !configured.IsSequence() || k >= configured.size() ||
          configured[k].IsNull()) {
        continue;
      }
      ip = configured[k].as<std::string>();
    }
    velmora_devices::DeviceProfile p;
    p.name = "encoder" + std::to_string(k);
    p.ip = ip;
    p.type = "abs_encoder";
    p.position = encoder_angle_rad;
    out.push_back(p);
  }
  return out;
}

}  // namespace velmora_qvx::robot::qv1
