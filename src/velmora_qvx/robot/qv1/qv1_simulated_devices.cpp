#include "velmora_qvx/robot/qv1/qv1_simulated_devices.hpp"

#include <array>
#include <string>

namespace velmora_qvx::robot::qv1 {

namespace {

// Inertia at each joint, kg·m²: what the limb beyond it and the geared rotor put there, about
// as much as the joint's PD gains are tuned for: with them every joint's PD is damped like a
// stiff joint's (damping ratio 0.35 to 0.9). Legs and waist carry the body; in the head and the
// wrists the rotor, seen through the gear, outweighs the light link. A lighter joint would make
// the PD law, closed over the link once a tick, ring and run away as soon as a tick comes late.
constexpr std::array<double, kNumberOfJoints> kJointInertia{
    0.3,  0.3,  0.3,  0.3,  0.02, 0.02,         // left leg
    0.3,  0.3,  0.3,  0.3,  0.02, 0.02,         // right leg
    0.5,  0.5,  0.5,                            // waist
    0.05, 0.05, 0.05,                           // head
    0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05,   // left arm
    0.05, 0.05, 0.05, 0.05, 0.05, 0.05, 0.05};  // right arm

}  // namespace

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
    if (i < kJointInertia.size()) {
      // A torque command is the joint's torque divided by its kinetic ratio.
      const auto& row = qv1_joint_table()[i];
      p.torque_constant = row.torque_factor * row.reduction_ratio;
      for (const auto& change : revision.joint_changes) {
        if (change.joint == static_cast<int>(i)) p.torque_constant = change.reduction_ratio;
      }
      p.inertia = kJointInertia[i];
    }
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
