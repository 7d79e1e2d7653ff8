// Shared helpers of the linkage solver tests: six-value records as arrays (every interface
// record is six doubles in the callers' order, so tables read like the callers' tuples), and
// the properties that every variant must keep, measured over a grid of poses.
#pragma once

#include <gtest/gtest.h>

#include "velmora_qvx/algorithm/qv1/linkage/linkage_solvers.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <numbers>
#include <string>
#include <type_traits>

namespace velmora_qvx::algorithm::qv1::linkage_test {

using Six = std::array<double, 6>;

template <class Record>
Six six(const Record& record) {
  static_assert(sizeof(Record) == sizeof(Six) && std::is_trivially_copyable_v<Record>);
  return std::bit_cast<Six>(record);
}

template <class Record>
Record record(const Six& values) {
  static_assert(sizeof(Record) == sizeof(Six) && std::is_trivially_copyable_v<Record>);
  return std::bit_cast<Record>(values);
}

// Compares each entry to within `tolerance`; a NaN in `expected` leaves that entry unchecked.
inline void expect_six_near(const Six& actual, const Six& expected, double tolerance,
                            const std::string& context) {
  for (std::size_t i = 0; i < 6; ++i) {
    if (std::isnan(expected[i])) continue;
    EXPECT_NEAR(actual[i], expected[i], tolerance) << context << ", result " << i + 1;
  }
}

inline constexpr double kAny = std::numeric_limits<double>::quiet_NaN();

// Largest differences of forward(inverse(pose, rates, torques)) from what went in, over a grid
// of (outer, inner) poses in degrees. Rates and torques are compared in their own units.
struct RoundTrip {
  double pose_deg = 0.0;
  double rate = 0.0;
  double torque = 0.0;
  int poses = 0;
};

inline RoundTrip worst_round_trip(const ParallelLinkage& linkage, double outer_min,
                                  double outer_max, double inner_min, double inner_max, double step,
                                  double rate, double torque) {
  RoundTrip worst;
  for (double outer = outer_min; outer <= outer_max + 1e-9; outer += step) {
    for (double inner = inner_min; inner <= inner_max + 1e-9; inner += step) {
      const JointValues in{{outer, inner}, {rate, rate}, {torque, torque}};
      const JointValues back = linkage.forward(linkage.inverse(in));
      for (std::size_t k = 0; k < 2; ++k) {
        worst.pose_deg =
            std::max(worst.pose_deg, std::abs(back.position_deg[k] - in.position_deg[k]));
        worst.rate = std::max(worst.rate, std::abs(back.velocity_deg_s[k] - rate));
        worst.torque = std::max(worst.torque, std::abs(back.torque_nm[k] - torque));
      }
      ++worst.poses;
    }
  }
  return worst;
}

// A right ankle is the left one mirrored across the x-z plane: over a grid of poses in degrees,
// its six results equal the left ankle's for the same pitch values and negated roll values.
inline void expect_right_ankle_mirrors_left(const AnkleLinkage& left, const AnkleLinkage& right,
                                            double pitch_min, double pitch_max, double pitch_step,
                                            double roll_min, double roll_max, double roll_step) {
  for (double pitch = pitch_min; pitch <= pitch_max + 1e-9; pitch += pitch_step) {
    for (double roll = roll_min; roll <= roll_max + 1e-9; roll += roll_step) {
      const Six mirrored = six(right.inverse({pitch, roll, 3.0, -4.0, 1.5, 0.5}));
      const Six direct = six(left.inverse({pitch, -roll, 3.0, 4.0, 1.5, -0.5}));
      expect_six_near(mirrored, direct, 1e-9, "mirror");
    }
  }
}

// Largest error of a fitted network over a grid of poses in degrees: each pose's crank angles
// from the closed-form inverse go through `network` (rod 1 first), which must give back roll
// and pitch; roll and pitch are each held to the accuracy, as the fit holds them.
template <class Network>
double worst_network_error_deg(const ParallelLinkage& linkage, Network network, double outer_min,
                               double outer_max, double inner_min, double inner_max, double step) {
  constexpr double kDeg = std::numbers::pi / 180.0;
  double worst = 0.0;
  for (double outer = outer_min; outer <= outer_max + 1e-9; outer += step) {
    for (double inner = inner_min; inner <= inner_max + 1e-9; inner += step) {
      const auto crank = linkage.crank_angles(inner * kDeg, outer * kDeg);
      const std::array<double, 2> pose = network(crank[0], crank[1]);
      worst = std::max({worst, std::abs(pose[0] / kDeg - inner), std::abs(pose[1] / kDeg - outer)});
    }
  }
  return worst;
}

// Largest relative difference between actuator power and joint power, for inverse and for
// forward, over a grid of poses with mixed rates and torques. `r_power_sign` is -1 where the
// second actuator's rate is reported with the sign opposite to its torque's.
inline double worst_power_imbalance(const ParallelLinkage& linkage, double outer_min,
                                    double outer_max, double inner_min, double inner_max,
                                    double step, double r_power_sign = 1.0) {
  double worst = 0.0;
  auto relative = [](double a, double b) {
    return std::abs(a - b) / std::max({std::abs(a), std::abs(b), 1.0});
  };
  for (double outer = outer_min; outer <= outer_max + 1e-9; outer += step) {
    for (double inner = inner_min; inner <= inner_max + 1e-9; inner += step) {
      const JointValues joints{{outer, inner}, {7.0, -3.0}, {1.5, 2.5}};
      const ActuatorValues act = linkage.inverse(joints);
      const double joint_power = joints.velocity_deg_s[0] * joints.torque_nm[0] +
                                 joints.velocity_deg_s[1] * joints.torque_nm[1];
      const double act_power = act.velocity_deg_s[0] * act.torque_nm[0] +
                               r_power_sign * act.velocity_deg_s[1] * act.torque_nm[1];
      worst = std::max(worst, relative(joint_power, act_power));

      const ActuatorValues measured{act.position_deg, {4.0, -9.0}, {0.5, -1.25}};
      const JointValues out = linkage.forward(measured);
      const double out_power =
          out.velocity_deg_s[0] * out.torque_nm[0] + out.velocity_deg_s[1] * out.torque_nm[1];
      const double in_power = measured.velocity_deg_s[0] * measured.torque_nm[0] +
                              r_power_sign * measured.velocity_deg_s[1] * measured.torque_nm[1];
      worst = std::max(worst, relative(out_power, in_power));
    }
  }
  return worst;
}

// Largest difference, in degrees per degree, between the actuator rates that inverse reports
// for a unit joint rate and the change of its actuator angles for a small change of pose
// (central differences), over a grid of poses.
inline double worst_rate_mismatch(const ParallelLinkage& linkage, double outer_min,
                                  double outer_max, double inner_min, double inner_max,
                                  double step) {
  constexpr double h = 1e-4;
  double worst = 0.0;
  for (double outer = outer_min; outer <= outer_max + 1e-9; outer += step) {
    for (double inner = inner_min; inner <= inner_max + 1e-9; inner += step) {
      for (std::size_t axis = 0; axis < 2; ++axis) {
        JointValues unit{{outer, inner}, {0.0, 0.0}, {0.0, 0.0}};
        unit.velocity_deg_s[axis] = 1.0;
        JointValues plus = unit;
        JointValues minus = unit;
        plus.position_deg[axis] += h;
        minus.position_deg[axis] -= h;
        const ActuatorValues rates = linkage.inverse(unit);
        const ActuatorValues up = linkage.inverse(plus);
        const ActuatorValues down = linkage.inverse(minus);
        for (std::size_t k = 0; k < 2; ++k) {
          const double slope = (up.position_deg[k] - down.position_deg[k]) / (2.0 * h);
          worst = std::max(worst, std::abs(slope - rates.velocity_deg_s[k]));
        }
      }
    }
  }
  return worst;
}

}  // namespace velmora_qvx::algorithm::qv1::linkage_test
