// What every linkage variant must keep, one row per variant and side: forward undoes inverse
// over the variant's working range, actuator rates follow the actuator angles and power is
// conserved through both directions; fitted networks bring crank angles back to the pose, and
// right ankles mirror left ones. The tables of reference values of each variant stay in that
// variant's own test file.
#include <gtest/gtest.h>

#include "linkage_test_support.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_ankle_qv1_t1.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_ankle_qv1_t2.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_ankle_qv1_t3.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_head_qv1_t2.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_wrist_qv1_t1.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_wrist_qv1_t3.hpp"

#include <array>
#include <cmath>
#include <optional>
#include <ostream>
#include <vector>

namespace velmora_qvx::algorithm::qv1 {
namespace {

using AnkleT1 = zd_parallel_ankle_qv1_t1::ParallelAnkle;
using AnkleT2 = zd_parallel_ankle_qv1_t2::ParallelAnkle;
using AnkleT3 = zd_parallel_ankle_qv1_t3::ParallelAnkle;
using WristT1 = zd_parallel_wrist_qv1_t1::ParallelWrist;
using WristT3 = zd_parallel_wrist_qv1_t3::ParallelWrist;
using NeckT2 = zd_parallel_head_qv1_t2::ParallelHead;

constexpr double kUnchecked = std::numeric_limits<double>::quiet_NaN();

// One solver per variant and side for the whole run: they hold only constants.
template <class Solver>
const Solver& left() {
  static const Solver solver{"left"};
  return solver;
}
template <class Solver>
const Solver& right() {
  static const Solver solver{"right"};
  return solver;
}
const NeckT2& neck() {
  static const NeckT2 solver;
  return solver;
}

template <class Solver>
const ParallelLinkage& left_linkage() {
  return left<Solver>().linkage();
}
template <class Solver>
const ParallelLinkage& right_linkage() {
  return right<Solver>().linkage();
}
const ParallelLinkage& neck_linkage() { return neck().linkage(); }

// The network each side's forward uses. The T1 ankle has one weight set for both legs, read
// through the left network; the T2 ankle a set per leg.
using Network = std::array<double, 2> (*)(double, double);
std::array<double, 2> ankle_t1_left_network(double a, double b) {
  return left<AnkleT1>().left_fk_nnfit(a, b);
}
std::array<double, 2> ankle_t1_right_network(double a, double b) {
  return right<AnkleT1>().left_fk_nnfit(a, b);
}
std::array<double, 2> ankle_t2_left_network(double a, double b) {
  return left<AnkleT2>().left_fk_nnfit(a, b);
}
std::array<double, 2> ankle_t2_right_network(double a, double b) {
  return right<AnkleT2>().right_fk_nnfit(a, b);
}
std::array<double, 2> neck_network(double a, double b) { return neck().fk_nnfit(a, b); }

// (outer, inner) poses in degrees: the outer angle is pitch, the inner one roll.
struct Grid {
  double outer_min, outer_max, inner_min, inner_max, step;
};

// forward(inverse(pose, rate, torque)) over a grid: the largest differences allowed (rate and
// torque in their own units; kUnchecked leaves them out) and, when non-zero, how many poses
// the grid must hold.
struct RoundTripCheck {
  Grid grid;
  double rate_in, torque_in;
  double pose_deg, rate, torque;
  int poses = 0;
};

struct VariantCase {
  const char* name;
  const ParallelLinkage& (*linkage)();
  std::vector<RoundTripCheck> round_trips;
  // Actuator rates against central differences of the actuator angles (none for the neck,
  // whose r rate carries the wiring's sign).
  std::optional<Grid> rate_grid;
  double rate_mismatch = 0.0;
  // Power through both directions; -1 where the second actuator's rate has the sign opposite
  // to its torque's.
  Grid power_grid;
  double r_power_sign = 1.0;
};

void PrintTo(const VariantCase& c, std::ostream* os) { *os << c.name; }

constexpr Grid kAnkleT12Range{-60, 30, -25, 25, 0.5};
constexpr Grid kAnkleT12Coarse{-60, 30, -25, 25, 5.0};
constexpr Grid kAnkleT3Range{-50, 25, -25, 25, 0.5};
constexpr Grid kAnkleT3Inner{-40, 20, -20, 20, 0.5};
constexpr Grid kAnkleT3Coarse{-50, 25, -25, 25, 5.0};
// Wrists: within the fitted network's range; rates 10 deg/s and torques 1 N*m come back only
// through the Jacobian taken at the pose that comes back.
constexpr Grid kWristT1Range{-45, 45, -30, 30, 1.0};
constexpr Grid kWristT1Coarse{-45, 45, -40, 40, 5.0};
// Pitch +-30 (the network's output range) with roll +-40, where every pose is reachable.
constexpr Grid kWristT3Range{-40, 40, -30, 30, 1.0};
constexpr Grid kWristT3Coarse{-40, 40, -30, 30, 5.0};

// The neck's forward reads the crank angles with both signs changed and changes the pose's
// signs back, which returns the pose exactly only where the linkage is odd-symmetric: near the
// centre. Rates and torques (10 each) come back through J at that mirrored pose; the torque
// shares are those of this weight set (1.11 % and 7.5 %).
const std::vector<RoundTripCheck> kNeckRoundTrips{
    {{-20, 20, -20, 20, 1.0}, 10.0, 10.0, 0.05, 0.1, 0.12},
    {{-30, 30, -20, 20, 1.0}, 10.0, 10.0, 0.06, 0.15, 0.15},
    {{-45, 45, -25, 25, 1.0}, 10.0, 10.0, 0.21, 0.7, 0.8},
    {{-50, 50, -30, 30, 1.0}, 10.0, 10.0, 1.4, kUnchecked, kUnchecked},
};

// clang-format off
const VariantCase kCases[] = {
    // T1 ankle: the stored crank (50 mm at 13.592 degrees) differs slightly from the points'.
    {"AnkleT1Left", left_linkage<AnkleT1>,
     {{kAnkleT12Range, 10.0, 10.0, 0.025, 0.01, 0.01, 181 * 101}},
     kAnkleT12Coarse, 5e-4, kAnkleT12Coarse},
    {"AnkleT1Right", right_linkage<AnkleT1>,
     {{kAnkleT12Range, 10.0, 10.0, 0.14, 0.05, 0.05, 181 * 101}},
     kAnkleT12Coarse, 5e-4, kAnkleT12Coarse},
    {"AnkleT2Left", left_linkage<AnkleT2>,
     {{kAnkleT12Range, 10.0, 10.0, 0.019, 0.05, 0.05}},
     kAnkleT12Coarse, 5e-4, kAnkleT12Coarse},
    {"AnkleT2Right", right_linkage<AnkleT2>,
     {{kAnkleT12Range, 10.0, 10.0, 0.043, 0.05, 0.05}},
     kAnkleT12Coarse, 5e-4, kAnkleT12Coarse},
    // T3 ankle: pitch -50 to 25 with roll +-25 (the networks' range) converts and comes back
    // within 0.05 degrees, and within 0.01 degrees over pitch -40 to 20, roll +-20. The stored
    // crank differs slightly from the points' crank, hence the small rate mismatch.
    {"AnkleT3Left", left_linkage<AnkleT3>,
     {{kAnkleT3Range, 10.0, 10.0, 0.05, kUnchecked, kUnchecked, 151 * 101},
      {kAnkleT3Inner, 10.0, 10.0, 0.01, 0.005, 0.005}},
     kAnkleT3Coarse, 2e-4, kAnkleT3Coarse},
    {"AnkleT3Right", right_linkage<AnkleT3>,
     {{kAnkleT3Range, 10.0, 10.0, 0.05, kUnchecked, kUnchecked, 151 * 101},
      {kAnkleT3Inner, 10.0, 10.0, 0.01, 0.005, 0.005}},
     kAnkleT3Coarse, 2e-4, kAnkleT3Coarse},
    {"WristT1Left", left_linkage<WristT1>,
     {{kWristT1Range, 10.0, 1.0, 0.025, 0.01, 0.001}},
     kWristT1Coarse, 1e-6, kWristT1Coarse},
    {"WristT1Right", right_linkage<WristT1>,
     {{kWristT1Range, 10.0, 1.0, 0.025, 0.01, 0.001}},
     kWristT1Coarse, 1e-6, kWristT1Coarse},
    {"WristT3Left", left_linkage<WristT3>,
     {{kWristT3Range, 10.0, 1.0, 0.035, 0.02, 0.0015}},
     kWristT3Coarse, 1e-6, kWristT3Coarse},
    {"WristT3Right", right_linkage<WristT3>,
     {{kWristT3Range, 10.0, 1.0, 0.035, 0.02, 0.0015}},
     kWristT3Coarse, 1e-6, kWristT3Coarse},
    {"NeckT2", neck_linkage, kNeckRoundTrips,
     std::nullopt, 0.0, {-50, 50, -30, 30, 5.0}, -1.0},
};
// clang-format on

class LinkageVariant : public ::testing::TestWithParam<VariantCase> {};

TEST_P(LinkageVariant, ForwardUndoesInverseOverTheWorkingRange) {
  const VariantCase& c = GetParam();
  for (const RoundTripCheck& check : c.round_trips) {
    const Grid& g = check.grid;
    SCOPED_TRACE(testing::Message() << "pitch " << g.outer_min << " to " << g.outer_max << ", roll "
                                    << g.inner_min << " to " << g.inner_max);
    const auto worst =
        linkage_test::worst_round_trip(c.linkage(), g.outer_min, g.outer_max, g.inner_min,
                                       g.inner_max, g.step, check.rate_in, check.torque_in);
    if (check.poses != 0) {
      EXPECT_EQ(worst.poses, check.poses);
    }
    EXPECT_LT(worst.pose_deg, check.pose_deg);
    if (!std::isnan(check.rate)) {
      EXPECT_LT(worst.rate, check.rate);
    }
    if (!std::isnan(check.torque)) {
      EXPECT_LT(worst.torque, check.torque);
    }
  }
}

TEST_P(LinkageVariant, RatesFollowTheAnglesAndPowerIsConserved) {
  const VariantCase& c = GetParam();
  if (c.rate_grid) {
    const Grid& g = *c.rate_grid;
    EXPECT_LT(linkage_test::worst_rate_mismatch(c.linkage(), g.outer_min, g.outer_max, g.inner_min,
                                                g.inner_max, g.step),
              c.rate_mismatch);
  }
  const Grid& p = c.power_grid;
  EXPECT_LT(linkage_test::worst_power_imbalance(c.linkage(), p.outer_min, p.outer_max, p.inner_min,
                                                p.inner_max, p.step, c.r_power_sign),
            1e-12);
}

// Rates and torques mapped at the pose forward measured, handed over in radians, are those
// mapped at the pose it reported in degrees, to rounding.
TEST_P(LinkageVariant, InverseAtTheMeasuredPoseIsInverseAtTheReportedPose) {
  const VariantCase& c = GetParam();
  const ParallelLinkage& linkage = c.linkage();
  const Grid& g = c.power_grid;
  int poses = 0;
  for (double outer = g.outer_min; outer <= g.outer_max; outer += g.step) {
    for (double inner = g.inner_min; inner <= g.inner_max; inner += g.step) {
      ActuatorValues actuators;
      try {
        actuators = linkage.inverse({{outer, inner}, {}, {}});
      } catch (const LinkageSolveError&) {
        continue;  // out of reach: nothing measured there
      }
      actuators.velocity_deg_s = {3.0, -2.0};
      EnginePose pose;
      JointValues reported;
      try {
        reported = linkage.forward(actuators, &pose);
      } catch (const LinkageSolveError&) {
        continue;
      }
      reported.velocity_deg_s = {10.0, -7.0};
      reported.torque_nm = {1.5, 0.5};
      ActuatorValues by_degrees;
      try {
        by_degrees = linkage.inverse(reported);
      } catch (const LinkageSolveError&) {
        // The reported pose lies outside the reach: both ways fail alike.
        EXPECT_THROW(linkage.inverse_at(pose, reported), LinkageSolveError);
        continue;
      }
      const ActuatorValues by_radians = linkage.inverse_at(pose, reported);
      for (std::size_t s = 0; s < 2; ++s) {
        EXPECT_NEAR(by_radians.velocity_deg_s[s], by_degrees.velocity_deg_s[s], 1e-9)
            << outer << ", " << inner;
        EXPECT_NEAR(by_radians.torque_nm[s], by_degrees.torque_nm[s], 1e-9)
            << outer << ", " << inner;
      }
      ++poses;
    }
  }
  EXPECT_GT(poses, 20);
}

INSTANTIATE_TEST_SUITE_P(Variants, LinkageVariant, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<VariantCase>& info) {
                           return std::string(info.param.name);
                         });

// The weight sets fitted anew, each with its accuracy to keep: each pose's crank angles, fed
// as forward feeds them, come back as that pose. (The T3 ankle and the wrists use given
// weights; their reference values are in their own files.)
struct NetworkCase {
  const char* name;
  const ParallelLinkage& (*linkage)();
  Network network;
  Grid grid;
  double accuracy_deg;
};

void PrintTo(const NetworkCase& c, std::ostream* os) { *os << c.name; }

const NetworkCase kNetworkCases[] = {
    // One T1 set for both legs: 0.023 degrees on the left leg, 0.135 on the right.
    {"AnkleT1Left", left_linkage<AnkleT1>, ankle_t1_left_network, kAnkleT12Range, 0.023},
    {"AnkleT1Right", right_linkage<AnkleT1>, ankle_t1_right_network, kAnkleT12Range, 0.135},
    // A T2 set per leg.
    {"AnkleT2Left", left_linkage<AnkleT2>, ankle_t2_left_network, kAnkleT12Range, 0.019},
    {"AnkleT2Right", right_linkage<AnkleT2>, ankle_t2_right_network, kAnkleT12Range, 0.043},
    // Every whole-degree pose of pitch +-50, roll +-30.
    {"NeckT2", neck_linkage, neck_network, {-50, 50, -30, 30, 1.0}, 0.042},
};

class FittedWeightSet : public ::testing::TestWithParam<NetworkCase> {};

TEST_P(FittedWeightSet, RoundTripMeetsTheFittedAccuracy) {
  const NetworkCase& c = GetParam();
  const Grid& g = c.grid;
  const double worst = linkage_test::worst_network_error_deg(
      c.linkage(), c.network, g.outer_min, g.outer_max, g.inner_min, g.inner_max, g.step);
  EXPECT_LE(worst, c.accuracy_deg);
}

INSTANTIATE_TEST_SUITE_P(FittedSets, FittedWeightSet, ::testing::ValuesIn(kNetworkCases),
                         [](const ::testing::TestParamInfo<NetworkCase>& info) {
                           return std::string(info.param.name);
                         });

// A right ankle is the left one mirrored across the x-z plane.
struct MirrorCase {
  const char* name;
  const AnkleLinkage& (*left)();
  const AnkleLinkage& (*right)();
  double pitch_min, pitch_max, pitch_step, roll_min, roll_max, roll_step;
};

void PrintTo(const MirrorCase& c, std::ostream* os) { *os << c.name; }

template <class Solver>
const AnkleLinkage& left_ankle() {
  return left<Solver>();
}
template <class Solver>
const AnkleLinkage& right_ankle() {
  return right<Solver>();
}

const MirrorCase kMirrorCases[] = {
    {"T1", left_ankle<AnkleT1>, right_ankle<AnkleT1>, -60, 30, 10, -25, 25, 5},
    {"T2", left_ankle<AnkleT2>, right_ankle<AnkleT2>, -45, 45, 15, -45, 45, 15},
    {"T3", left_ankle<AnkleT3>, right_ankle<AnkleT3>, -50, 25, 5, -25, 25, 5},
};

class AnkleMirror : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(AnkleMirror, RightInverseMirrorsTheLeftOne) {
  const MirrorCase& c = GetParam();
  linkage_test::expect_right_ankle_mirrors_left(c.left(), c.right(), c.pitch_min, c.pitch_max,
                                                c.pitch_step, c.roll_min, c.roll_max, c.roll_step);
}

INSTANTIATE_TEST_SUITE_P(Ankles, AnkleMirror, ::testing::ValuesIn(kMirrorCases),
                         [](const ::testing::TestParamInfo<MirrorCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1
