#include "velmora_qvx/robot/qv1/qv1_simulated_devices.hpp"

#include <algorithm>
#include <array>
#include <numbers>
#include <string>
#include <utility>

#include "velmora_qvx/robot/simulated_gravity.hpp"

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

// The description's joints in robot order. The head's three follow the description's own head
// chain: yaw, pitch, roll on T1 and its variants; pitch, roll (the parallel neck's slots), then
// yaw on T2 and T3.
std::vector<std::string> model_joints(const Qv1Revision& revision) {
  const bool neck_first = revision.mechanism == "T2" || revision.mechanism == "T3";
  std::vector<std::string> names;
  for (const char* side : {"l", "r"}) {
    for (const char* joint :
         {"hip_roll", "hip_yaw", "hip_pitch", "knee_pitch", "ankle_pitch", "ankle_roll"}) {
      names.push_back(std::string(side) + "_" + joint);
    }
  }
  for (const char* joint : {"waist_yaw", "waist_pitch", "waist_roll"}) names.emplace_back(joint);
  if (neck_first) {
    for (const char* joint : {"head_pitch", "head_roll", "head_yaw"}) names.emplace_back(joint);
  } else {
    for (const char* joint : {"head_yaw", "head_pitch", "head_roll"}) names.emplace_back(joint);
  }
  for (const char* side : {"l", "r"}) {
    for (const char* joint : {"shoulder_pitch", "shoulder_roll", "shoulder_yaw", "elbow_pitch",
                              "wrist_yaw", "wrist_roll", "wrist_pitch"}) {
      names.push_back(std::string(side) + "_" + joint);
    }
  }
  return names;
}

// A joint as the revision builds it: direction, limits (rad) and torque per unit of a torque
// command, the revision's change rows applied.
struct BuiltJoint {
  double direction;
  double min_rad;
  double max_rad;
  double kinetic_ratio;
};
BuiltJoint built_joint(const Qv1Revision& revision, int i) {
  const auto& row = qv1_joint_table()[static_cast<std::size_t>(i)];
  BuiltJoint j{row.direction, row.min_position_rad, row.max_position_rad,
               row.torque_factor * row.reduction_ratio};
  for (const auto& change : revision.joint_changes) {
    if (change.joint == i) {
      j = {change.direction, change.min_position_rad, change.max_position_rad,
           change.reduction_ratio};
    }
  }
  return j;
}

// The body's weight, the linkage joints' pairs solved through the revision's own solvers, as
// the robot solves them: forward from the actuators' joint-space angles to the URDF pair, and
// a URDF pair's torques back to its actuators at that pose. A side that cannot be solved at
// some posture carries no weight while it cannot.
class Qv1Gravity final : public SimulatedGravity {
 public:
  explicit Qv1Gravity(const Qv1Revision& revision)
      : SimulatedGravity("QV1" + std::string(revision.mechanism), model_joints(revision),
                         directions(revision)) {
    using sdk::joint_layout::LinkageSlots;
    const auto add = [&](LinkageKind kind, SolverVariant variant, std::string_view side,
                         LinkageSlots slots) {
      sides_.push_back({make_linkage_pair(kind, variant, side), slots.first, slots.second});
    };
    add(LinkageKind::ANKLE, revision.ankle, "left", sdk::joint_layout::kLeftAnkle);
    add(LinkageKind::ANKLE, revision.ankle, "right", sdk::joint_layout::kRightAnkle);
    add(LinkageKind::WRIST, revision.wrist, "left", sdk::joint_layout::kLeftWrist);
    add(LinkageKind::WRIST, revision.wrist, "right", sdk::joint_layout::kRightWrist);
    if (revision.neck) add(LinkageKind::NECK, *revision.neck, "", sdk::joint_layout::kHead);
  }

 private:
  static std::vector<double> directions(const Qv1Revision& revision) {
    std::vector<double> out;
    for (int i = 0; i < kNumberOfJoints; ++i) out.push_back(built_joint(revision, i).direction);
    return out;
  }

  void to_urdf(std::span<double> deg) const override {
    for (const auto& s : sides_) {
      try {
        const PairValues joints = s.solver->forward({{deg[s.a], deg[s.b]}, {}, {}});
        deg[s.a] = joints.position[0];
        deg[s.b] = joints.position[1];
      } catch (const std::exception&) {
        // Left at the actuators' angles; its torques are dropped below.
      }
    }
  }
  void to_joint_space(std::span<const double> urdf_deg, std::span<double> torques) const override {
    for (const auto& s : sides_) {
      try {
        PairValues joints{{urdf_deg[s.a], urdf_deg[s.b]}, {}, {torques[s.a], torques[s.b]}};
        const PairValues actuators = s.solver->inverse(joints);
        torques[s.a] = actuators.torque[0];
        torques[s.b] = actuators.torque[1];
      } catch (const std::exception&) {
        torques[s.a] = torques[s.b] = 0.0;
      }
    }
  }

  struct Side {
    std::shared_ptr<LinkagePair> solver;
    std::size_t a, b;
  };
  std::vector<Side> sides_;
};

}  // namespace

const std::array<double, kNumberOfJoints>& qv1_simulated_torque_per_ampere() {
  // Upper body: the torque constants the impedance mode and free drag divide their torques by
  // (the first wrist joints' 2.048 is free drag's, the one tool that drives them by current).
  // Legs: the torque per unit of a torque command, the only figure the robot has for them.
  static const std::array<double, kNumberOfJoints> table = [] {
    std::array<double, kNumberOfJoints> t{};
    for (int i = 0; i < 12; ++i) {
      const auto& row = qv1_joint_table()[static_cast<std::size_t>(i)];
      t[static_cast<std::size_t>(i)] = row.torque_factor * row.reduction_ratio;
    }
    constexpr std::array<double, 20> kUpperBody{2.68, 2.68,  2.68,  1.0,   1.0, 1.0, 5.46,
                                                5.46, 6.828, 6.828, 2.048, 1.0, 1.0, 5.46,
                                                5.46, 6.828, 6.828, 2.048, 1.0, 1.0};
    std::copy(kUpperBody.begin(), kUpperBody.end(), t.begin() + 12);
    return t;
  }();
  return table;
}

velmora_devices::DeviceSet qv1_simulated_devices(const Qv1Revision& revision,
                                                 const velmora_core::ConfigNode& parameters,
                                                 double encoder_angle_rad) {
  constexpr double kDegPerRad = 180.0 / std::numbers::pi;
  velmora_devices::DeviceSet out;
  for (std::size_t i = 0; i < revision.actuators.size(); ++i) {
    velmora_devices::DeviceProfile p;
    p.name = "joint" + std::to_string(i);
    p.ip = std::string(revision.actuators[i].ip);
    p.type = "actuator";
    p.max_velocity = 360.0;  // degrees per second
    if (i < kJointInertia.size()) {
      const BuiltJoint j = built_joint(revision, static_cast<int>(i));
      // A torque command is the joint's torque divided by its kinetic ratio.
      p.torque_constant = j.kinetic_ratio;
      p.torque_per_ampere = qv1_simulated_torque_per_ampere()[i];
      p.inertia = kJointInertia[i];
      // The joint's range on the actuator's scale (home at zero, ratio one).
      const double a = j.direction * j.min_rad * kDegPerRad;
      const double b = j.direction * j.max_rad * kDegPerRad;
      p.min_position = std::min(a, b);
      p.max_position = std::max(a, b);
    }
    out.profiles.push_back(p);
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
    out.profiles.push_back(p);
  }
  out.load = std::make_shared<Qv1Gravity>(revision);
  return out;
}

}  // namespace velmora_qvx::robot::qv1
