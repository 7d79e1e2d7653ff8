/*
 * Pins the T3 parallel ankle solver to reference numbers: its stored geometry, its two fitted
 * networks, and the conversions between actuator and joint values built on them. The right leg is
 * the left one mirrored with the rods exchanged, yet each leg has its own weight set, so the legs
 * agree closely in forward but not digit for digit. Tables list arguments and results as six plain
 * numbers, where short lists mean zeros and kAny marks a value the case does not check.
 */
#include <gtest/gtest.h>

#include "linkage_test_support.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_ankle_qv1_t3.hpp"

#include <cmath>

namespace velmora_qvx::algorithm::qv1 {
namespace {

using linkage_test::kAny;
using linkage_test::record;
using linkage_test::Six;
using linkage_test::six;
using zd_parallel_ankle_qv1_t3::ParallelAnkle;

class AnkleT3 : public ::testing::Test {
 protected:
  const ParallelAnkle left_{"left"};
  const ParallelAnkle right_{"right"};
};

// Reflects a point in the plane between the legs by negating y: {0, 27, 284} becomes {0, -27,
// 284}. A y of zero would become -0.0, which still compares equal.
Point3 mirrored(const Point3& p) { return {p[0], -p[1], p[2]}; }

TEST_F(AnkleT3, RightAnkleIsTheLeftOneMirroredWithTheRodsExchanged) {
  EXPECT_EQ(left_.isLeft(), true);
  EXPECT_EQ(right_.isLeft(), false);
  const LinkageGeometry& l = left_.geometry();
  const LinkageGeometry& r = right_.geometry();
  EXPECT_EQ(l.initial_ra1, (Point3{0, 27, 284}));
  // Mirroring moves a rod to the other side of its ankle, so the left leg's rod 1 is compared with
  // the right leg's rod 2 and the other way round. Changing a point on one leg therefore means
  // changing the opposite rod on the other.
  EXPECT_EQ(r.initial_ra2, mirrored(l.initial_ra1));
  EXPECT_EQ(r.initial_rb2, mirrored(l.initial_rb1));
  EXPECT_EQ(r.initial_rc2, mirrored(l.initial_rc1));
  EXPECT_EQ(r.initial_ra1, mirrored(l.initial_ra2));
  EXPECT_EQ(r.initial_rb1, mirrored(l.initial_rb2));
  EXPECT_EQ(r.initial_rc1, mirrored(l.initial_rc2));
  EXPECT_EQ(r.length_rod2, l.length_rod1);
  EXPECT_EQ(r.length_rod1, l.length_rod2);
  // Each rod hangs straight down at rest, exactly its stored length.
  for (const LinkageGeometry* g : {&l, &r}) {
    // Compared without a tolerance, so heights and rod lengths must be changed together.
    EXPECT_EQ(g->initial_rb1[2] - g->initial_rc1[2], g->length_rod1);
    EXPECT_EQ(g->initial_rb2[2] - g->initial_rc2[2], g->length_rod2);
  }
  EXPECT_NE(left_.weights().a, right_.weights().a);
}

TEST_F(AnkleT3, SolverWithoutSideHoldsNothing) {
  const ParallelAnkle no_side("Left");
  EXPECT_FALSE(no_side.isLeft().has_value());
  // Unlike a solver that merely refuses to convert, this one has no geometry to hand out either,
  // since points and weights both depend on the leg.
  EXPECT_THROW(no_side.geometry(), LinkageNoSideError);
  EXPECT_THROW(no_side.left_fk_nnfit(0, 0), LinkageNoSideError);
  EXPECT_THROW(no_side.forward({0, 0}), LinkageNoSideError);
  EXPECT_THROW(no_side.inverse({0, 0}), LinkageNoSideError);
}

TEST_F(AnkleT3, NetworksReproduceTheirReferenceValues) {
  struct Case {
    const char* name;
    std::array<double, 2> actual, expected;
    double tolerance;
  };
  // Outputs are roll, then pitch, in radians. The network calls run while this table is being
  // built, so an exception from one would end the test before any comparison. With a tolerance of
  // 1e-12, refitting a weight set means renewing these numbers; the saturated row is written to
  // five decimals and gets 1e-5.
  const Case cases[] = {
      {"left (0.3, -0.3)", left_.left_fk_nnfit(0.3, -0.3), {0.586639079412, 0.036778918666}, 1e-12},
      {"right (0.3, -0.3)",
       right_.right_fk_nnfit(0.3, -0.3),
       {0.590123761736, 0.036512469239},
       1e-12},
      {"left (0, 0)", left_.left_fk_nnfit(0, 0), {0.000014554282, -0.000033109975}, 1e-12},
      {"right (0, 0)", right_.right_fk_nnfit(0, 0), {-0.000006023516, 0.000018196125}, 1e-12},
      {"left (0.3, 0.3): pitch",
       left_.left_fk_nnfit(0.3, 0.3),
       {-0.000004831008, 0.299961469988},
       1e-12},
      {"left (-0.3, 0.3): not antisymmetric",
       left_.left_fk_nnfit(-0.3, 0.3),
       {-0.593470283991, kAny},
       1e-12},
      {"left (10, 10): extrapolated",
       left_.left_fk_nnfit(10, 10),
       {0.374745443504, 0.699225944488},
       1e-12},
      {"left (1e6, 1e6): saturated", left_.left_fk_nnfit(1e6, 1e6), {0.37475, 0.69923}, 1e-5},
  };
  for (const auto& c : cases) {
    for (std::size_t k = 0; k < 2; ++k) {
      // A NaN expectation would fail any comparison, so the open output is skipped here.
      if (std::isnan(c.expected[k])) continue;
      EXPECT_NEAR(c.actual[k], c.expected[k], c.tolerance) << c.name << ", output " << k;
    }
  }
}

// (upper, lower angle, upper, lower rate, upper, lower torque) into forward; (pitch, roll,
// pitch rate, roll rate, pitch torque, roll torque) out.
TEST_F(AnkleT3, ForwardReproducesItsReferenceValues) {
  struct Case {
    const char* name;
    const ParallelAnkle* solver;
    Six args, expected;
    double tolerance;
  };
  // The zero rows are the network's own residual in degrees, with the order changed to pitch,
  // roll: -0.000033109975 rad is -0.001897 degrees of pitch and 0.000014554282 rad is 0.000834
  // degrees of roll. Opposite torques of 1 and -1 give 2 * 0.53764 = 1.07527 in roll, and opposite
  // rates of 10 give 10 / 0.53764 = 18.6. The pair (5, 20) and (20, 5) shows that exchanging the
  // actuators flips the roll.
  const Case cases[] = {
      {"zero, left", &left_, {0, 0}, {-0.001897, 0.000834, 0, 0, 0, 0}, 6e-7},
      {"zero, right", &right_, {0, 0}, {0.001043, -0.000345, 0, 0, 0, 0}, 6e-7},
      {"equal angles, left", &left_, {10, 10}, {9.9993, 0.0007, 0, 0, 0, 0}, 6e-5},
      {"equal angles, right", &right_, {10, 10}, {9.9982, -0.0011, 0, 0, 0, 0}, 6e-5},
      {"opposite angles, left", &left_, {10, -10}, {0.6500, 18.9029, 0, 0, 0, 0}, 6e-5},
      {"opposite angles, right", &right_, {10, -10}, {0.6524, -18.9042, 0, 0, 0, 0}, 6e-5},
      {"swapped readings, left", &left_, {5, 20}, {12.7126, -13.2460, 0, 0, 0, 0}, 6e-5},
      {"equal rates", &left_, {0, 0, 10, 10}, {kAny, kAny, 9.99991, 0, 0, 0}, 6e-6},
      {"opposite rates", &left_, {0, 0, 10, -10}, {kAny, kAny, 0.00008, 18.6000, 0, 0}, 6e-5},
      {"equal torques", &left_, {0, 0, 0, 0, 1, 1}, {kAny, kAny, 0, 0, 2.00002, -0.000008}, 6e-6},
      {"opposite torques", &left_, {0, 0, 0, 0, 1, -1}, {kAny, kAny, 0, 0, 0, 1.07527}, 6e-6},
      {"mixed, left",
       &left_,
       {20, 5, 10, 0, 1, 0},
       {12.7083, 13.2288, 5.2227, 8.6213, 1.05053, 0.52352},
       6e-5},
      {"mixed, right",
       &right_,
       {20, 5, 10, 0, 1, 0},
       {12.7087, -13.2318, 5.2228, -8.6215, 1.05052, -0.52349},
       6e-5},
  };
  for (const auto& c : cases) {
    linkage_test::expect_six_near(six(c.solver->forward(record<UpperLowerActuators>(c.args))),
                                  c.expected, c.tolerance, c.name);
  }
}

// (pitch, roll, pitch rate, roll rate, pitch torque, roll torque) into inverse; (upper, lower
// angle, upper, lower rate, upper, lower torque) out.
TEST_F(AnkleT3, InverseReproducesItsReferenceValues) {
  struct Case {
    const char* name;
    const ParallelAnkle* solver;
    Six args, expected;
    double tolerance;
  };
  // The stored crank shifts the angles by about 0.0024 degrees in one direction, which is why
  // pitch 10 gives 10.0019 but pitch -10 gives -9.9971. Roll 10 does not yield the same two
  // numbers exchanged on the other leg (5.1678 against 5.1619), because the mirror image of the
  // left leg's roll 10 is the right leg's roll -10. A roll torque of 10 is shared as 10 / (2 *
  // 0.53764) = 9.2999.
  const Case cases[] = {
      // Not 0: the stored crank (52 mm at 15.022 degrees) differs from the points' crank.
      {"zero, left", &left_, {0, 0}, {0.002424, 0.002424, 0, 0, 0, 0}, 6e-7},
      {"zero, right", &right_, {0, 0}, {0.002424, 0.002424, 0, 0, 0, 0}, 6e-7},
      {"pitch 10, left", &left_, {10, 0}, {10.0019, 10.0019, 0, 0, 0, 0}, 6e-5},
      {"pitch 10, right", &right_, {10, 0}, {10.0019, 10.0019, 0, 0, 0, 0}, 6e-5},
      {"pitch -10", &left_, {-10, 0}, {-9.9971, -9.9971, 0, 0, 0, 0}, 6e-5},
      {"roll 10, left", &left_, {0, 10}, {5.1678, -5.5297, 0, 0, 0, 0}, 6e-5},
      {"roll 10, right", &right_, {0, 10}, {-5.5268, 5.1619, 0, 0, 0, 0}, 6e-5},
      {"pitch rate", &left_, {0, 0, 10, 0}, {kAny, kAny, 10.000114, 10.000114, 0, 0}, 6e-7},
      {"roll rate, left", &left_, {0, 0, 0, 10}, {kAny, kAny, 5.376402, -5.376401, 0, 0}, 6e-7},
      {"roll rate, right", &right_, {0, 0, 0, 10}, {kAny, kAny, -5.376402, 5.376401, 0, 0}, 6e-7},
      {"pitch torque", &right_, {0, 0, 0, 0, 10, 0}, {kAny, kAny, 0, 0, 4.99994, 4.99994}, 6e-6},
      {"roll torque, left", &left_, {0, 0, 0, 0, 0, 10}, {kAny, kAny, 0, 0, 9.2999, -9.2999}, 6e-5},
      {"roll torque, right",
       &right_,
       {0, 0, 0, 0, 0, 10},
       {kAny, kAny, 0, 0, -9.2999, 9.2999},
       6e-5},
  };
  for (const auto& c : cases) {
    linkage_test::expect_six_near(six(c.solver->inverse(record<AnkleJoints>(c.args))), c.expected,
                                  c.tolerance, c.name);
  }
}

TEST_F(AnkleT3, PosesBeyondReachFail) {
  // Both roll signs are tried on both legs, so the failure is not tied to one side or one
  // direction of roll.
  for (const ParallelAnkle* solver : {&left_, &right_}) {
    EXPECT_THROW(solver->inverse({55, 15}), LinkageOutOfReachError);
    EXPECT_THROW(solver->inverse({55, -15}), LinkageOutOfReachError);
  }
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1
