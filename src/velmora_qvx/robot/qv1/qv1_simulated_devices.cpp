#include "velmora_qvx/robot/qv1/qv1_simulated_devices.hpp"

#include <algorithm>
#include <array>
#include <numbers>
#include <string>
#include <utility>

#include "velmora_qvx/robot/simulated_gravity.hpp"

namespace velmora_qvx::robot::qv1 {

namespace {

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
      : SimulatedGravity(qv1_description(revision), qv1_description_joints(revision),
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

velmora_devices::DeviceSet qv1_simulated_devices(const Qv1Revision& revision,
                                                 const velmora_core::ConfigNode& parameters,
                                                 double encoder_angle_rad) {
  constexpr double kDegPerRad = 180.0 / std::numbers::pi;
  const auto effort_limits = qv1_joint_limits(revision).effort_nm;
  velmora_devices::DeviceSet out;
  for (std::size_t i = 0; i < revision.actuators.size(); ++i) {
    velmora_devices::DeviceProfile p;
    p.name = "joint" + std::to_string(i);
    p.ip = std::string(revision.actuators[i].ip);
    p.type = "actuator";
    p.max_velocity = 360.0;  // degrees per second
    if (i < qv1_joint_inertia().size()) {
      const BuiltJoint j = built_joint(revision, static_cast<int>(i));
      // A torque command is the joint's torque divided by its kinetic ratio. The actuator
      // gives what the robot may ask of it, no more.
      p.torque_constant = j.kinetic_ratio;
      p.torque_per_ampere = qv1_torque_per_ampere()[i];
      p.max_torque = effort_limits[i];
      p.inertia = qv1_joint_inertia()[i];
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
