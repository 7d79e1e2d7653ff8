#include "velmora_qvx/robot/humanoid29/humanoid29_simulated_devices.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <string>
#include <string_view>

#include "velmora_qvx/robot/simulated_gravity.hpp"

namespace velmora_qvx::robot::humanoid29 {

velmora_devices::DeviceSet humanoid29_simulated_devices(
    const Humanoid29Variant& variant, const velmora_core::ConfigNode& parameters) {
  constexpr double kDegPerRad = 180.0 / std::numbers::pi;
  std::vector<std::string> ips;
  if (variant.revision) {
    for (const auto& row : actuator29_table()) ips.emplace_back(row.ip);
  } else {
    ips = parameters.section("actuator").get("ip", std::vector<std::string>{});
  }
  // The joints' directions as the variant builds them: a revision's, else the base model's.
  std::vector<double> directions;
  for (const auto& row : joint29_table()) {
    directions.push_back(variant.revision ? row.t1_direction : row.direction);
  }
  const auto limits = humanoid29_joint_limits(variant);
  const std::vector<double>& effort_limits = limits.effort_nm;
  velmora_devices::DeviceSet out;
  for (std::size_t i = 0; i < ips.size(); ++i) {
    velmora_devices::DeviceProfile p;
    p.name = "joint" + std::to_string(i);
    p.ip = ips[i];
    p.type = "actuator";
    p.max_velocity = 360.0;  // degrees per second, unless its joint says otherwise
    if (i < humanoid29_joint_inertia().size()) {
      p.inertia = humanoid29_joint_inertia()[i];
      // The joints' torque is the command itself (their kinetic ratios are 1), and so is their
      // torque per ampere.
      p.max_torque = effort_limits[i];  // what the robot may ask of it, no more
      // It turns no faster than its joint may (ratio one, as its range).
      if (i < limits.velocity_deg_s.size() && std::isfinite(limits.velocity_deg_s[i]) &&
          limits.velocity_deg_s[i] > 0.0) {
        p.max_velocity = limits.velocity_deg_s[i];
      }
      // The joint's range on the actuator's scale (home at zero, ratio one).
      const auto& row = joint29_table()[i];
      const double a = directions[i] * row.min_position_rad * kDegPerRad;
      const double b = directions[i] * row.max_position_rad * kDegPerRad;
      p.min_position = std::min(a, b);
      p.max_position = std::max(a, b);
    }
    out.profiles.push_back(p);
  }
  out.load = std::make_shared<SimulatedGravity>(humanoid29_description(variant),
                                                std::vector<std::string>{}, directions);
  return out;
}

}  // namespace velmora_qvx::robot::humanoid29
