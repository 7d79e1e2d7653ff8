#include <gtest/gtest.h>

#include "linkage_test_support.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_ankle_qv1_t1.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace velmora_qvx::algorithm::qv1 {
namespace {

using linkage_test::kAny;
using linkage_test::record;
using linkage_test::Six;
using linkage_test::six;
using zd_parallel_ankle_qv1_t1::ParallelAnkle;

constexpr double kDeg = std::numbers::pi / 180.0;
// The T1 weight set is fitted anew: it must bring the pose back to within 0.023 degrees on a
// left ankle and 0.135 degrees on a right ankle, and zero crank angles to within 1e-4 rad.
constexpr double kLeftAccuracyRad = 0.023 * kDeg;

class AnkleT1 : public ::testing::Test {
 protected:
  const ParallelAnkle left_{"left"};
  const ParallelAnkle right_{"right"};
};

TEST_F(AnkleT1, SidesTradeTheRodHeightsAndShareOneWeightSet) {
  EXPECT_EQ(left_.isLeft(), true);
  EXPECT_EQ(left_.geometry().initial_ra1, (Point3{0, 13.5, 260}));
  EXPECT_EQ(left_.geometry().initial_rb2, (Point3{-48.6, -13.5, 216.75}));
  EXPECT_EQ(left_.geometry().length_rod1, 260);
  EXPECT_EQ(left_.geometry().initial_offset, 13.592);
  EXPECT_EQ(right_.isLeft(), false);
  EXPECT_EQ(right_.geometry().initial_ra1, (Point3{0, 13.5, 205}));
  EXPECT_EQ(right_.geometry().initial_rb2, (Point3{-48.6, -13.5, 271.75}));
  EXPECT_EQ(right_.geometry().length_rod1, 205);
  EXPECT_EQ(left_.weights().b_a, right_.weights().b_a);
}

TEST_F(AnkleT1, SolverWithoutSideKeepsOnlyTheWeights) {
  const ParallelAnkle no_side("Left");
  EXPECT_FALSE(no_side.isLeft().has_value());
  EXPECT_EQ(no_side.left_fk_nnfit(0.1, -0.2), left_.left_fk_nnfit(0.1, -0.2));
  EXPECT_THROW(no_side.forward({0, 0}), LinkageNoSideError);
  EXPECT_THROW(no_side.inverse({0, 0}), LinkageNoSideError);
}

TEST_F(AnkleT1, NetworkMapsCrankAnglesToRollAndPitch) {
  // Both methods are one network on one set; the legs differ only in what forward feeds it.
  EXPECT_EQ(left_.left_fk_nnfit(0.2, -0.1), left_.right_fk_nnfit(0.2, -0.1));

  const auto zero = left_.left_fk_nnfit(0, 0);
  EXPECT_LT(std::abs(zero[0]), 1e-4);
  EXPECT_LT(std::abs(zero[1]), 1e-4);

  struct Case {
    double l, r, roll, pitch;
  };
  const Case cases[] = {
      {0.1, 0.1, 0.0, 0.1},  // equal crank angles: pitch by that angle
      {-0.1, -0.1, 0.0, -0.1},
      {0.1, -0.1, 0.3687, 0.0159},  // opposite: roll with the sign of l - r, a little pitch
      {-0.1, 0.1, -0.3695, 0.0160},
  };
  for (const auto& c : cases) {
    const auto out = left_.left_fk_nnfit(c.l, c.r);
    EXPECT_NEAR(out[0], c.roll, kLeftAccuracyRad + 5e-5) << c.l << ", " << c.r;
    EXPECT_NEAR(out[1], c.pitch, kLeftAccuracyRad + 5e-5) << c.l << ", " << c.r;
  }

  const auto far = left_.left_fk_nnfit(100, -100);
  EXPECT_TRUE(std::isfinite(far[0]) && std::isfinite(far[1]));
  const auto nan = left_.left_fk_nnfit(std::numeric_limits<double>::quiet_NaN(), 0);
  EXPECT_TRUE(std::isnan(nan[0]) && std::isnan(nan[1]));
}

// (pitch, roll, pitch rate, roll rate, pitch torque, roll torque) into inverse; (upper, lower
// angle, upper, lower rate, upper, lower torque) out.
TEST_F(AnkleT1, InverseReproducesItsReferenceValues) {
  struct Case {
    const char* name;
    const ParallelAnkle* solver;
    Six args, expected;
    double tolerance;
  };
  const Case cases[] = {
      // Within 0.001 degrees of zero, slightly negative: the stored crank is rounded.
      {"zero, left", &left_, {0, 0}, {-0.0005, -0.0005, 0, 0, 0, 0}, 5e-4},
      {"zero, right", &right_, {0, 0}, {-0.0005, -0.0005, 0, 0, 0, 0}, 5e-4},
      {"pitch 10", &left_, {10, 0}, {10, 10, 0, 0, 0, 0}, 1e-3},
      {"roll 10, left", &left_, {0, 10}, {2.56, -2.97, 0, 0, 0, 0}, 5e-3},
      {"roll 10, right", &right_, {0, 10}, {-2.97, 2.55, 0, 0, 0, 0}, 5e-3},
      {"pitch rate", &left_, {0, 0, 10, 0}, {kAny, kAny, 10, 10, 0, 0}, 5e-3},
      {"roll rate", &left_, {0, 0, 0, 10}, {kAny, kAny, 2.78, -2.78, 0, 0}, 5e-3},
      {"pitch torque", &left_, {0, 0, 0, 0, 10, 0}, {kAny, kAny, 0, 0, 5.0, 5.0}, 5e-3},
      {"roll torque", &left_, {0, 0, 0, 0, 0, 10}, {kAny, kAny, 0, 0, 18.0, -18.0}, 5e-3},
  };
  for (const auto& c : cases) {
    linkage_test::expect_six_near(six(c.solver->inverse(record<AnkleJoints>(c.args))), c.expected,
                                  c.tolerance, c.name);
  }
  // At the zero pose J is (13.5/48.6, 1) in the row of rod 1 and (-13.5/48.6, 1) in that of
  // rod 2: a roll torque of 10 gives 10 * 48.6 / (2 * 13.5) = 18 on each actuator.
  const Six roll_torque = six(left_.inverse({0, 0, 0, 0, 0, 10}));
  EXPECT_NEAR(roll_torque[4], 18.0, 1e-4);
}

TEST_F(AnkleT1, PosesBeyondReachFail) {
  struct Case {
    double pitch, roll;
  };
  for (const auto& c : {Case{60, 30}, Case{60, -30}, Case{-100, 10}}) {
    EXPECT_THROW(left_.inverse({c.pitch, c.roll}), LinkageOutOfReachError)
        << c.pitch << ", " << c.roll;
  }
}

// (upper, lower angle, upper, lower rate, upper, lower torque) into forward; (pitch, roll,
// pitch rate, roll rate, pitch torque, roll torque) out. At crank angles (0, 0) J is the same on
// both legs; only which actuator drives rod 1 differs.
TEST_F(AnkleT1, ForwardAtZeroCrankAnglesFollowsTheLinkageMatrix) {
  struct Case {
    const char* name;
    const ParallelAnkle* solver;
    Six args, expected;
  };
  const Case cases[] = {
      {"zero", &left_, {0, 0}, {0, 0, 0, 0, 0, 0}},
      {"upper rate, left", &left_, {0, 0, 10, 0}, {kAny, kAny, 5.0, 18.0, 0, 0}},
      {"upper rate, right", &right_, {0, 0, 10, 0}, {kAny, kAny, 5.0, -18.0, 0, 0}},
      {"lower rate, left", &left_, {0, 0, 0, 10}, {kAny, kAny, 5.0, -18.0, 0, 0}},
      {"lower rate, right", &right_, {0, 0, 0, 10}, {kAny, kAny, 5.0, 18.0, 0, 0}},
      {"upper torque, left", &left_, {0, 0, 0, 0, 1, 0}, {kAny, kAny, 0, 0, 1.0, 0.278}},
      {"upper torque, right", &right_, {0, 0, 0, 0, 1, 0}, {kAny, kAny, 0, 0, 1.0, -0.278}},
      {"lower torque, left", &left_, {0, 0, 0, 0, 0, 1}, {kAny, kAny, 0, 0, 1.0, -0.278}},
  };
  for (const auto& c : cases) {
    // 0.006 degrees covers the fitted network's residual at the zero pose.
    linkage_test::expect_six_near(six(c.solver->forward(record<UpperLowerActuators>(c.args))),
                                  c.expected, 6e-3, c.name);
  }
}

TEST_F(AnkleT1, RightLegReadsTheSameNetworkWithTheActuatorsExchanged) {
  const Six left = six(left_.forward({12.0, -7.0}));
  const Six right = six(right_.forward({-7.0, 12.0}));
  EXPECT_EQ(left[0], right[0]);
  EXPECT_EQ(left[1], right[1]);
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1
