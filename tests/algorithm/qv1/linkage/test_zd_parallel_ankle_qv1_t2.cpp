/*
 * Runs the T2 parallel ankle solver in both directions on both legs: crank angles through a fitted
 * network to roll and pitch, joint values to actuator values, and actuator values back to joint
 * values. Cases are written as six plain numbers, packed into the solver's record, converted,
 * unpacked and compared within a tolerance. Much of what is pinned down is sign: rod 1 belongs to
 * the upper actuator on the left leg and to the lower one on the right, so roll terms flip between
 * the legs while pitch terms do not.
 */
#include <gtest/gtest.h>

#include "linkage_test_support.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_ankle_qv1_t2.hpp"

#include <cmath>
#include <numbers>

namespace velmora_qvx::algorithm::qv1 {
namespace {

using linkage_test::kAny;
using linkage_test::record;
using linkage_test::Six;
using linkage_test::six;
using zd_parallel_ankle_qv1_t2::ParallelAnkle;

// Radians per degree. Multiplying by it brings an accuracy given in degrees to the network's
// radians; dividing turns a radian bound into the degrees that forward reports.
constexpr double kDeg = std::numbers::pi / 180.0;

// GoogleTest builds a new fixture for each test and both solvers are const, so no test can depend
// on what another one did.
class AnkleT2 : public ::testing::Test {
 protected:
  const ParallelAnkle left_{"left"};
  const ParallelAnkle right_{"right"};
};

TEST_F(AnkleT2, EachLegHoldsItsOwnWeightSetAndAnUnknownSideNothing) {
  EXPECT_EQ(left_.geometry().initial_ra1, (Point3{0, 25, 260}));
  EXPECT_EQ(right_.geometry().initial_ra1, (Point3{0, 25, 205}));
  EXPECT_NE(left_.weights().b_a, right_.weights().b_a);
  // The side name is matched by case: "Left" counts as no side. As the legs have different weight
  // sets here, there is none to fall back on, so even the bare network throws.
  const ParallelAnkle no_side("Left");
  EXPECT_THROW(no_side.weights(), LinkageNoSideError);
  EXPECT_THROW(no_side.left_fk_nnfit(0, 0), LinkageNoSideError);
  EXPECT_THROW(no_side.forward({0, 0}), LinkageNoSideError);
  EXPECT_THROW(no_side.inverse({0, 0}), LinkageNoSideError);
}

// Each leg's network on its own weight set, with the accuracy demanded of a set fitted anew:
// 0.019 degrees on the left leg, 0.043 on the right.
TEST_F(AnkleT2, NetworksMapCrankAnglesToRollAndPitch) {
  struct Case {
    const char* name;
    double l, r, roll, pitch;
  };
  const Case cases[] = {
      {"zero", 0.0, 0.0, 0.0, 0.0},
      {"equal", 0.1, 0.1, 0.0, 0.1},
      {"equal, negative", -0.1, -0.1, 0.0, -0.1},
      {"opposite", 0.1, -0.1, kAny, 0.0040},
  };
  struct Member {
    const char* name;
    // A pointer to a const member function lets one loop run the left network on the left solver
    // and the right network on the right solver.
    std::array<double, 2> (ParallelAnkle::*network)(double, double) const;
    const ParallelAnkle* solver;
    double accuracy_rad, opposite_roll;
  };
  const Member members[] = {
      {"left", &ParallelAnkle::left_fk_nnfit, &left_, 0.019 * kDeg, 0.2174},
      {"right", &ParallelAnkle::right_fk_nnfit, &right_, 0.043 * kDeg, 0.2175},
  };
  for (const auto& m : members) {
    for (const auto& c : cases) {
      const auto out = (m.solver->*m.network)(c.l, c.r);
      // kAny is a NaN, so isnan picks out the row whose roll differs by leg and takes it from the
      // member's entry, 0.2174 or 0.2175.
      const double roll = std::isnan(c.roll) ? m.opposite_roll : c.roll;
      // The extra 5e-5 is half a unit of the fourth decimal, to which the expected values are
      // rounded. On the left leg the bound is 0.019 degrees = 3.3e-4 rad plus 5e-5, about 3.8e-4
      // rad.
      EXPECT_NEAR(out[0], roll, m.accuracy_rad + 5e-5) << m.name << ", " << c.name;
      EXPECT_NEAR(out[1], c.pitch, m.accuracy_rad + 5e-5) << m.name << ", " << c.name;
    }
    // The rest pose is held tighter than the table holds it: both outputs together must stay below
    // 1e-4 rad, about 0.0057 degrees.
    const auto zero = (m.solver->*m.network)(0, 0);
    EXPECT_LT(std::hypot(zero[0], zero[1]), 1e-4) << m.name;
  }
}

// (pitch, roll, pitch rate, roll rate, pitch torque, roll torque) into inverse; (upper, lower
// angle, upper, lower rate, upper, lower torque) out.
TEST_F(AnkleT2, InverseReproducesItsReferenceValues) {
  struct Case {
    const char* name;
    const ParallelAnkle* solver;
    Six args, expected;
    double tolerance;
  };
  // Short argument lists leave the remaining values at zero. The rate and torque rows follow from
  // the ratio 25/53.95 = 0.46339: a roll rate of 1 moves the actuators by plus and minus 0.46339,
  // and a roll torque of 1 is shared as 1 / (2 * 0.46339) = 1.079 on each, with opposite signs.
  const Case cases[] = {
      // Not 0: the crank is stored as 55 mm at 11.2 degrees, the points give 54.997 at 11.1976.
      {"zero, left", &left_, {0, 0}, {-0.0031, -0.0031, 0, 0, 0, 0}, 6e-5},
      {"zero, right", &right_, {0, 0}, {-0.0031, -0.0031, 0, 0, 0, 0}, 6e-5},
      {"pitch 10, left", &left_, {10, 0}, {9.9963, 9.9963, 0, 0, 0, 0}, 6e-5},
      {"pitch 10, right", &right_, {10, 0}, {9.9963, 9.9963, 0, 0, 0, 0}, 6e-5},
      {"roll 10, left", &left_, {0, 10}, {4.4615, -4.7589, 0, 0, 0, 0}, 6e-5},
      {"roll -10, right", &right_, {0, -10}, {4.4615, -4.7589, 0, 0, 0, 0}, 6e-5},
      {"pitch rate", &left_, {0, 0, 1, 0}, {kAny, kAny, 0.99999, 0.99999, 0, 0}, 6e-6},
      {"roll rate, left", &left_, {0, 0, 0, 1}, {kAny, kAny, 0.46339, -0.46339, 0, 0}, 6e-6},
      {"roll rate, right", &right_, {0, 0, 0, 1}, {kAny, kAny, -0.46339, 0.46339, 0, 0}, 6e-6},
      {"pitch torque", &left_, {0, 0, 0, 0, 1, 0}, {kAny, kAny, 0, 0, 0.500005, 0.500005}, 6e-7},
      {"roll torque, left",
       &left_,
       {0, 0, 0, 0, 0, 1},
       {kAny, kAny, 0, 0, 1.07901, -1.07901},
       6e-6},
      {"roll torque, right",
       &right_,
       {0, 0, 0, 0, 0, 1},
       {kAny, kAny, 0, 0, -1.07901, 1.07901},
       6e-6},
  };
  for (const auto& c : cases) {
    linkage_test::expect_six_near(six(c.solver->inverse(record<AnkleJoints>(c.args))), c.expected,
                                  c.tolerance, c.name);
  }
}

TEST_F(AnkleT2, ReachCoversPlusMinus45DegreesAndEndsBeyond) {
  // Whole degrees are exact in a double, so both loops do reach 45: 91 by 91 poses per leg. ASSERT
  // stops at the first pose that throws instead of reporting thousands.
  for (double pitch = -45; pitch <= 45; pitch += 1) {
    for (double roll = -45; roll <= 45; roll += 1) {
      ASSERT_NO_THROW(left_.inverse({pitch, roll})) << pitch << ", " << roll;
      ASSERT_NO_THROW(right_.inverse({pitch, roll})) << pitch << ", " << roll;
    }
  }
  // One degree past the square's corner is already too far. The roll sign differs because the legs
  // mirror each other.
  EXPECT_THROW(left_.inverse({46, 46}), LinkageOutOfReachError);
  EXPECT_THROW(right_.inverse({46, -46}), LinkageOutOfReachError);
}

// At crank angles (0, 0) the linkage matrix is [[25/53.95, 1], [-25/53.95, 1]] on both legs
// (rows rod 1, rod 2; columns roll, pitch). Rod 1 is the upper actuator's on the left leg and
// the lower actuator's on the right leg.
TEST_F(AnkleT2, ForwardAtZeroCrankAnglesFollowsTheLinkageMatrix) {
  constexpr double k = 25.0 / 53.95;
  struct Case {
    const char* name;
    const ParallelAnkle* solver;
    Six args, expected;
  };
  // Rates go through the inverse of the matrix, torques through its transpose. Opposite rates of
  // 10 and -10 give a roll rate of 10 / 0.46339 = 21.58 and no pitch rate; torques 2 and 1 give a
  // pitch torque of 2 + 1 = 3 and a roll torque of (2 - 1) * k, negative on the right leg.
  const Case cases[] = {
      {"equal rates", &left_, {0, 0, 10, 10}, {kAny, kAny, 10.0, 0.0, 0, 0}},
      {"opposite rates, left", &left_, {0, 0, 10, -10}, {kAny, kAny, 0.0, 10.0 / k, 0, 0}},
      {"opposite rates, right", &right_, {0, 0, 10, -10}, {kAny, kAny, 0.0, -10.0 / k, 0, 0}},
      {"torques, left", &left_, {0, 0, 0, 0, 2, 1}, {kAny, kAny, 0, 0, 3.0, k}},
      {"torques, right", &right_, {0, 0, 0, 0, 2, 1}, {kAny, kAny, 0, 0, 3.0, -k}},
  };
  for (const auto& c : cases) {
    // 0.01 covers the fitted network's residual at the zero pose.
    linkage_test::expect_six_near(six(c.solver->forward(record<UpperLowerActuators>(c.args))),
                                  c.expected, 1e-2, c.name);
  }
  const Six zero = six(left_.forward({0, 0}));
  EXPECT_LT(std::hypot(zero[0], zero[1]), 1e-4 / kDeg);
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1
