#include "velmora_qvx/robot/qv1/qv1_simulated_devices.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "velmora_qvx/robot/simulated_gravity.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace velmora_qvx::robot::qv1 {

namespace {

constexpr double kDegPerRad = 180.0 / std::numbers::pi;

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

// What the robot's body does to its actuators. Its weight, the linkage joints' pairs solved
// through the revision's own solvers, as the robot solves them: forward from the actuators'
// joint-space angles to the URDF pair, and a URDF pair's torques back to its actuators at that
// pose. A side that cannot be solved at some posture carries no weight while it cannot.
//
// And the linkages' stops: a pair's mechanism (its rods and the stops on its joints) ends where
// its joints end, the description's ranges of pitch and roll, not where each actuator alone
// would reach one of them. At each posture each actuator may turn, its partner where it is, as
// far as takes its pair's joints to half what is left to their ends, by the pair's rate map
// there: both turning at once then use at most all of it, so a pair driven at its ends comes to
// rest there, and inside the linkage's reach everywhere.
class Qv1Body final : public SimulatedGravity {
 public:
  explicit Qv1Body(const Qv1Revision& revision)
      : SimulatedGravity(qv1_description(revision), qv1_description_joints(revision),
                         directions(revision)) {
    using sdk::joint_layout::LinkageSlots;
    const auto described = velmora_robot_descriptions::joint_limits(qv1_description(revision));
    const auto names = qv1_description_joints(revision);
    const auto range_deg = [&](std::size_t slot) {
      for (const auto& l : described) {
        if (l.name == names[slot])
          return std::array<double, 2>{l.lower * kDegPerRad, l.upper * kDegPerRad};
      }
      throw std::invalid_argument("the robot description has no joint " + names[slot]);
    };
    const auto add = [&](LinkageKind kind, SolverVariant variant, std::string_view side,
                         LinkageSlots slots) {
      Side s{make_linkage_pair(kind, variant, side), slots.first, slots.second};
      s.direction = {built_joint(revision, static_cast<int>(s.a)).direction,
                     built_joint(revision, static_cast<int>(s.b)).direction};
      const auto ra = range_deg(s.a), rb = range_deg(s.b);
      s.lower = {ra[0], rb[0]};
      s.upper = {ra[1], rb[1]};
      sides_.push_back(std::move(s));
    };
    add(LinkageKind::ANKLE, revision.ankle, "left", sdk::joint_layout::kLeftAnkle);
    add(LinkageKind::ANKLE, revision.ankle, "right", sdk::joint_layout::kRightAnkle);
    add(LinkageKind::WRIST, revision.wrist, "left", sdk::joint_layout::kLeftWrist);
    add(LinkageKind::WRIST, revision.wrist, "right", sdk::joint_layout::kRightWrist);
    if (revision.neck) add(LinkageKind::NECK, *revision.neck, "", sdk::joint_layout::kHead);
  }

  // The range a linkage's actuator `device` turns through over its joints' ranges (absolute
  // scale, degrees), with a margin so that its pair's joints reach their ends before it reaches
  // its own; none for the others.
  std::optional<std::array<double, 2>> actuator_range(std::size_t device) const {
    constexpr int kSamples = 64;     // per edge of the joints' ranges
    constexpr double kMargin = 1.0;  // degrees
    for (const auto& s : sides_) {
      if (device != s.a && device != s.b) continue;
      const std::size_t k = device == s.a ? 0 : 1;
      double lo = std::numeric_limits<double>::infinity(), hi = -lo;
      // The rate map has no singularity inside the ranges, so each actuator's extremes are on
      // their edges.
      for (int edge = 0; edge < 4; ++edge) {
        for (int n = 0; n <= kSamples; ++n) {
          const double f = static_cast<double>(n) / kSamples;
          std::array<double, 2> j{};
          const std::size_t along = edge / 2, fixed = 1 - along;
          j[along] = s.lower[along] + f * (s.upper[along] - s.lower[along]);
          j[fixed] = edge % 2 == 0 ? s.lower[fixed] : s.upper[fixed];
          try {
            const double x = s.direction[k] * s.solver->inverse({j, {}, {}}).position[k];
            lo = std::min(lo, x);
            hi = std::max(hi, x);
          } catch (const std::exception&) {
            // Out of the linkage's reach: the joints' stops keep the pair away from it.
          }
        }
      }
      if (!(lo <= hi)) return std::nullopt;
      return std::array<double, 2>{lo - kMargin, hi + kMargin};
    }
    return std::nullopt;
  }

  void stops(std::span<const double> positions, std::span<double> lower,
             std::span<double> upper) override {
    DeviceLoad::stops(positions, lower, upper);
    for (auto& s : sides_) {
      if (s.a >= positions.size() || s.b >= positions.size()) continue;
      const std::array<double, 2> x{s.direction[0] * positions[s.a],
                                    s.direction[1] * positions[s.b]};
      try {
        // The pair's joints, and how far they turn per degree of each actuator: the positions'
        // own differences, since the joints read are what forward gives.
        constexpr double kStep = 1e-3;  // degrees
        // Each actuator's share of what is left to its joints' ends.
        constexpr double kShare = 0.5;
        const std::array<double, 2> at = s.solver->forward({x, {}, {}}).position;
        std::array<std::array<double, 2>, 2> rate{};
        for (std::size_t k = 0; k < 2; ++k) {
          std::array<double, 2> moved = x;
          moved[k] += kStep;
          const std::array<double, 2> there = s.solver->forward({moved, {}, {}}).position;
          for (std::size_t i = 0; i < 2; ++i) rate[k][i] = (there[i] - at[i]) / kStep;
        }
        for (std::size_t k = 0; k < 2; ++k) {
          double from = -std::numeric_limits<double>::infinity(), to = -from;
          for (std::size_t i = 0; i < 2; ++i) {
            if (!(std::abs(rate[k][i]) > 1e-9)) continue;
            const double down = kShare * (s.lower[i] - at[i]) / rate[k][i];
            const double up = kShare * (s.upper[i] - at[i]) / rate[k][i];
            from = std::max(from, std::min(down, up));
            to = std::min(to, std::max(down, up));
          }
          // Back on the actuator's own scale.
          const double ends[2] = {s.direction[k] * (x[k] + from), s.direction[k] * (x[k] + to)};
          s.stop[k] = {std::min(ends[0], ends[1]), std::max(ends[0], ends[1])};
        }
      } catch (const std::exception&) {
        // Out of the linkage's reach (put there by hand): the stops of the last posture it
        // could be solved at stay.
      }
      lower[s.a] = s.stop[0][0];
      upper[s.a] = s.stop[0][1];
      lower[s.b] = s.stop[1][0];
      upper[s.b] = s.stop[1][1];
    }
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
    std::array<double, 2> direction{1.0, 1.0};  // of its actuators
    std::array<double, 2> lower{}, upper{};     // its joints' ranges (URDF, degrees)
    // Each actuator's stops at the last posture solved (absolute scale).
    std::array<std::array<double, 2>, 2> stop{
        {{-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()},
         {-std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()}}};
  };
  std::vector<Side> sides_;
};

}  // namespace

velmora_devices::DeviceSet qv1_simulated_devices(const Qv1Revision& revision,
                                                 const velmora_core::ConfigNode& parameters,
                                                 double encoder_angle_rad) {
  const Qv1JointLimits limits = qv1_joint_limits(revision);
  const auto body = std::make_shared<Qv1Body>(revision);
  velmora_devices::DeviceSet out;
  for (std::size_t i = 0; i < revision.actuators.size(); ++i) {
    velmora_devices::DeviceProfile p;
    p.name = "joint" + std::to_string(i);
    p.ip = std::string(revision.actuators[i].ip);
    p.type = "actuator";
    p.max_velocity = 360.0;  // degrees per second, unless its joint says otherwise
    if (i < qv1_joint_inertia().size()) {
      const BuiltJoint j = built_joint(revision, static_cast<int>(i));
      // A torque command is the joint's torque divided by its kinetic ratio. The actuator
      // gives what the robot may ask of it, no more.
      p.torque_constant = j.kinetic_ratio;
      p.torque_per_ampere = qv1_torque_per_ampere()[i];
      p.max_torque = limits.effort_nm[i];
      p.inertia = qv1_joint_inertia()[i];
      // It turns no faster than its joint may (a linkage's actuator as fast as its pair's
      // limits need of it), on the actuator's scale: home at zero, ratio one.
      if (std::isfinite(limits.velocity_deg_s[i]) && limits.velocity_deg_s[i] > 0.0) {
        p.max_velocity = limits.velocity_deg_s[i];
      }
      // The joint's range on the actuator's scale; a linkage's actuator turns through what its
      // joints' ranges take, and its pair's stops act on the joints (the load's stops).
      if (const auto range = body->actuator_range(i)) {
        p.min_position = (*range)[0];
        p.max_position = (*range)[1];
      } else {
        const double a = j.direction * j.min_rad * kDegPerRad;
        const double b = j.direction * j.max_rad * kDegPerRad;
        p.min_position = std::min(a, b);
        p.max_position = std::max(a, b);
      }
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
  out.load = body;
  return out;
}

}  // namespace velmora_qvx::robot::qv1
