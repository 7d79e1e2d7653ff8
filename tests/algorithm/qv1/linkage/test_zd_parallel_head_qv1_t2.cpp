#include <gtest/gtest.h>

#include "linkage_test_support.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_head_qv1_t2.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace velmora_qvx::algorithm::qv1 {
namespace {

using linkage_test::kAny;
using linkage_test::record;
using linkage_test::Six;
using linkage_test::six;
using zd_parallel_head_qv1_t2::ParallelHead;

constexpr double kDeg = std::numbers::pi / 180.0;
// The neck's weight set is fitted anew: it must bring every pose back to within 0.042 degrees.
constexpr double kNetworkAccuracyDeg = 0.042;

class NeckT2 : public ::testing::Test {
 protected:
  const ParallelHead neck_;
};

TEST_F(NeckT2, CranksAndRodsSpanTheirStoredLengthsAtRest) {
  const LinkageGeometry& g = neck_.geometry();
  auto distance = [](const Point3& a, const Point3& b) {
    return std::hypot(a[0] - b[0], a[1] - b[1], a[2] - b[2]);
  };
  EXPECT_EQ(distance(g.initial_ra1, g.initial_rb1), g.length_bar1);
  EXPECT_EQ(distance(g.initial_ra2, g.initial_rb2), g.length_bar2);
  EXPECT_EQ(distance(g.initial_rb1, g.initial_rc1), g.length_rod1);
  EXPECT_EQ(distance(g.initial_rb2, g.initial_rc2), g.length_rod2);
}

TEST_F(NeckT2, NetworkMapsCrankAnglesToRollAndPitch) {
  const auto zero = neck_.fk_nnfit(0, 0);
  EXPECT_LT(std::abs(zero[0]), 1e-4);
  EXPECT_LT(std::abs(zero[1]), 1e-4);
  struct Case {
    double in1, in2, roll, pitch;
  };
  const Case cases[] = {
      {0.1, 0.1, 0.000045, 0.099987},  // equal cranks: pitch by that angle
      {-0.1, -0.1, -0.000002, -0.099990},
      {0.1, -0.1, 0.1583, 0.00002},  // opposite cranks: roll with the sign of 1 - 2
      {-0.1, 0.1, -0.1583, 0.00001},
  };
  for (const auto& c : cases) {
    const auto out = neck_.fk_nnfit(c.in1, c.in2);
    EXPECT_NEAR(out[0], c.roll, kNetworkAccuracyDeg * kDeg + 5e-5) << c.in1 << ", " << c.in2;
    EXPECT_NEAR(out[1], c.pitch, kNetworkAccuracyDeg * kDeg + 5e-5) << c.in1 << ", " << c.in2;
  }
  const auto far = neck_.fk_nnfit(100, -100);
  EXPECT_TRUE(std::isfinite(far[0]) && std::isfinite(far[1]));
  const auto nan = neck_.fk_nnfit(0, std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(std::isnan(nan[0]) && std::isnan(nan[1]));
}

// (pitch, roll, pitch rate, roll rate, pitch torque, roll torque) into inverse; (l, r angle,
// l, r rate, l, r torque) out, the l angle and the r rate negated.
TEST_F(NeckT2, InverseReproducesItsReferenceValues) {
  struct Case {
    const char* name;
    Six args, expected;
    double tolerance;
  };
  const Case cases[] = {
      {"zero", {0, 0}, {0, 0, 0, 0, 0, 0}, 1e-9},
      {"pitch 10", {10, 0}, {-10, 10, 0, 0, 0, 0}, 1e-6},
      {"pitch -10", {-10, 0}, {10, -10, 0, 0, 0, 0}, 1e-6},
      {"roll 10", {0, 10}, {-6.31, -6.32, 0, 0, 0, 0}, 5e-3},
      {"roll -10", {0, -10}, {6.32, 6.31, 0, 0, 0, 0}, 5e-3},
      {"pitch 45, roll 45", {45, 45}, {-86.9, 22.5, 0, 0, 0, 0}, 5e-2},
      {"pitch rate", {0, 0, 10, 0}, {kAny, kAny, 10, -10, 0, 0}, 1e-6},
      {"roll rate", {0, 0, 0, 10}, {kAny, kAny, 10 * 9.5 / 15, 10 * 9.5 / 15, 0, 0}, 1e-6},
      {"pitch torque", {0, 0, 0, 0, 10, 0}, {kAny, kAny, 0, 0, 5, 5}, 1e-6},
      {"roll torque", {0, 0, 0, 0, 0, 10}, {kAny, kAny, 0, 0, 150.0 / 19, -150.0 / 19}, 1e-6},
  };
  for (const auto& c : cases) {
    linkage_test::expect_six_near(six(neck_.inverse(record<NeckJoints>(c.args))), c.expected,
                                  c.tolerance, c.name);
  }
}

TEST_F(NeckT2, ReachCoversEachAxisAloneButNotEveryCombination) {
  for (double angle : {-89.0, -60.0, 60.0, 89.0}) {
    EXPECT_NO_THROW(neck_.inverse({angle, 0})) << "pitch " << angle;
    EXPECT_NO_THROW(neck_.inverse({0, angle})) << "roll " << angle;
  }
  EXPECT_NO_THROW(neck_.inverse({45, -45}));
  EXPECT_THROW(neck_.inverse({-45, 45}), LinkageOutOfReachError);
  EXPECT_THROW(neck_.inverse({-45, -45}), LinkageOutOfReachError);
}

// The actuators are wired so that inverse reports the l angle negated but the l rate not, and
// the r rate negated but the r angle not; the robot drives them that way, so it is kept.
TEST_F(NeckT2, InverseReportsRatesWithTheWiringsSigns) {
  const Six up = six(neck_.inverse({10.001, 3.0}));
  const Six down = six(neck_.inverse({9.999, 3.0}));
  const Six rate = six(neck_.inverse({10.0, 3.0, 1.0, 0.0}));
  EXPECT_NEAR((up[0] - down[0]) / 0.002, -rate[2], 1e-5);
  EXPECT_NEAR((up[1] - down[1]) / 0.002, -rate[3], 1e-5);
}

// (l, r angle, l, r rate, l, r torque) into forward; (pitch, roll, pitch rate, roll rate, pitch
// torque, roll torque) out. At crank angles (0, 0) J is (19/30, 1) for rod 1 and (-19/30, 1)
// for rod 2; the r rate enters negated, the r torque as it is.
TEST_F(NeckT2, ForwardAtZeroCrankAnglesFollowsTheLinkageMatrix) {
  struct Case {
    const char* name;
    Six args, expected;
  };
  const Case cases[] = {
      {"l rate", {0, 0, 10, 0}, {kAny, kAny, 5.0, 150.0 / 19, 0, 0}},
      {"r rate", {0, 0, 0, 10}, {kAny, kAny, -5.0, 150.0 / 19, 0, 0}},
      {"l torque", {0, 0, 0, 0, 1, 0}, {kAny, kAny, 0, 0, 1.0, 19.0 / 30}},
      {"r torque", {0, 0, 0, 0, 0, 1}, {kAny, kAny, 0, 0, 1.0, -19.0 / 30}},
  };
  for (const auto& c : cases) {
    // 0.01 covers the fitted network's residual at the zero pose.
    linkage_test::expect_six_near(six(neck_.forward(record<NeckActuators>(c.args))), c.expected,
                                  1e-2, c.name);
  }
  const Six zero = six(neck_.forward({0, 0}));
  EXPECT_LT(std::hypot(zero[0], zero[1]), 1e-4 / kDeg);
}

TEST_F(NeckT2, ForwardTurnsOppositeAnglesIntoPitchAndEqualAnglesIntoRoll) {
  struct Case {
    Six args, expected;
  };
  const Case cases[] = {
      {{10, -10}, {-10, 0, 0, 0, 0, 0}},
      {{-10, 10}, {10, 0, 0, 0, 0, 0}},
      {{10, 10}, {0, -15.9, 0, 0, 0, 0}},
      {{-10, -10}, {0, 15.9, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    linkage_test::expect_six_near(six(neck_.forward(record<NeckActuators>(c.args))), c.expected,
                                  0.06, "forward");
  }
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1
