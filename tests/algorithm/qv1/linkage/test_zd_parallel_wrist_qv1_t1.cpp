/*
 * Checks the parallel wrist solver in both directions, from actuator values through a fitted
 * network to joint values and back through the linkage geometry, and at the edges: huge, infinite
 * and NaN inputs, unreachable poses and a solver without a side. Both sides share one geometry and
 * one weight set; the right side is obtained by negating joint values, the results in forward and
 * the arguments in inverse. Joint values are listed roll first here, while the network itself
 * returns pitch first. Round trips then tie the two directions together within the network's
 * error.
 */
#include <gtest/gtest.h>

#include "linkage_test_support.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_wrist_qv1_t1.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_wrist_qv1_t2.hpp"

#include <cmath>
#include <limits>

namespace velmora_qvx::algorithm::qv1 {
namespace {

using linkage_test::kAny;
using linkage_test::record;
using linkage_test::Six;
using linkage_test::six;
using zd_parallel_wrist_qv1_t1::ParallelWrist;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Const solvers for the two sides, built anew for each test, so tests cannot influence one
// another.
class WristT1 : public ::testing::Test {
 protected:
  const ParallelWrist left_{"left"};
  const ParallelWrist right_{"right"};
};

TEST_F(WristT1, SidesShareGeometryAndWeightsAndTheT2ModuleIsTheSameSolver) {
  EXPECT_EQ(left_.isLeft(), true);
  EXPECT_EQ(right_.isLeft(), false);
  EXPECT_EQ(left_.geometry().initial_rc1, (Point3{-15.0, 8.48, 0.0}));
  EXPECT_EQ(left_.geometry().initial_rc2, right_.geometry().initial_rc2);
  EXPECT_EQ(left_.weights().c_a, right_.weights().c_a);
  const zd_parallel_wrist_qv1_t2::ParallelWrist t2_left("left");
  // Six different, unsymmetrical arguments make an exchanged field or sign show up, and the
  // results must be equal to the last bit, not merely close.
  EXPECT_EQ(six(t2_left.forward({10, -4, 3, 2, 1, 0.5})),
            six(left_.forward({10, -4, 3, 2, 1, 0.5})));
}

TEST_F(WristT1, NetworkReproducesItsReferenceValues) {
  struct Case {
    double in1, in2, pitch, roll;
  };
  // Inputs and outputs are radians. The tolerance of 1e-12 ties the rows to the present weight
  // set, so a refit means new numbers.
  const Case cases[] = {
      {0.0, 0.0, 0.000056569028, -0.000315848123},
      {0.1, 0.0, 0.088506982197, 0.049375786413},
      {0.0, 0.1, -0.088400493936, 0.049549288353},
      {0.1, 0.1, 0.000076694149, 0.099701431298},     // equal cranks: almost pure roll
      {-0.1, 0.1, -0.177429761110, -0.000823061294},  // opposite cranks: almost pure pitch
      {10.0, 10.0, -0.183257623711, 2.792666207341},  // far outside: saturates, not clamped
  };
  // The network needs no side because the weight set is common to both, so a solver without one
  // must return exactly the same pair.
  const ParallelWrist no_side("Left");
  for (const auto& c : cases) {
    const auto out = left_.fk_nnfit(c.in1, c.in2);
    EXPECT_NEAR(out[0], c.pitch, 1e-12) << c.in1 << ", " << c.in2;
    EXPECT_NEAR(out[1], c.roll, 1e-12) << c.in1 << ", " << c.in2;
    EXPECT_EQ(no_side.fk_nnfit(c.in1, c.in2), out);
  }
}

TEST_F(WristT1, NetworkSaturatesOnHugeInputsAndPropagatesNaN) {
  // One infinite input still ends in saturation, so the outputs stay finite however large the
  // argument is.
  for (const auto& [a, b] : {std::pair{1e300, -1e300}, std::pair{kInf, 0.3}}) {
    const auto out = left_.fk_nnfit(a, b);
    EXPECT_TRUE(std::isfinite(out[0]) && std::isfinite(out[1])) << a << ", " << b;
  }
  // Two infinities can cancel: infinity minus infinity is NaN under IEEE arithmetic, and a NaN
  // reaches both outputs.
  for (const auto& [a, b] : {std::pair{kInf, kInf}, std::pair{kNaN, 0.0}}) {
    const auto out = left_.fk_nnfit(a, b);
    EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1])) << a << ", " << b;
  }
}

// Arguments and results in the interface order: (upper, lower angle, upper, lower rate, upper,
// lower torque) into forward, (roll, pitch, roll rate, pitch rate, roll torque, pitch torque)
// out of it.
TEST_F(WristT1, ForwardReproducesItsReferenceValues) {
  struct Case {
    Six args, expected;
    double tolerance;
  };
  // The zero row is the network's residual converted to degrees: roll -0.000315848 rad becomes
  // -0.01810, while pitch 0.0000565690 rad becomes -0.003241, so pitch changes sign on the way
  // out. The lower actuator counts the other way round from its crank, which is why 10 and -10 are
  // equal crank angles.
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0}, {-0.01810, -0.003241, 0, 0, 0, 0}, 6e-6},
      // Equal crank angles move the wrist in roll.
      {{10, -10, 10, -10, 1, -1}, {9.984, -0.004989, 9.999, -0.0002854, 2.000, 0.000}, 6e-4},
      {{10, 0, 10, 0, 1, 0}, {4.942, 8.860, 4.880, 8.910, 1.004, 0.5723}, 6e-4},
  };
  for (const auto& c : cases) {
    const UpperLowerActuators args = record<UpperLowerActuators>(c.args);
    linkage_test::expect_six_near(six(left_.forward(args)), c.expected, c.tolerance, "left");
    // For the same actuator values the right side reports all six joint values negated, the zero
    // pose's residual included.
    Six negated = c.expected;
    for (double& v : negated) v = -v;
    linkage_test::expect_six_near(six(right_.forward(args)), negated, c.tolerance, "right");
  }
}

// (roll, pitch, roll rate, pitch rate, roll torque, pitch torque) into inverse; (upper, lower
// angle, upper, lower rate, upper, lower torque) out of it.
TEST_F(WristT1, InverseReproducesItsReferenceValues) {
  struct Case {
    const char* name;
    const ParallelWrist* solver;
    Six args, expected;
    double tolerance;
  };
  // At zero the crank offset of 0.01469 degrees is the same on both sides, as negating a zero pose
  // changes nothing. It adds to roll 10 on the left (10.015) and takes away from it on the right
  // (-9.985). Pitch rate scales by about 8.48 / 15 = 0.5653, and pitch torque by 1 / (2 * 0.56535)
  // = 0.8844. The last row is the sum of the single ones: upper rate 10.2436 + 5.7751 / 2 =
  // 13.1312, upper torque 0.46001 + 0.91562 / 2 = 0.91782.
  const Case cases[] = {
      {"zero pose, left", &left_, {0, 0, 0, 0, 0, 0}, {0.01469, -0.01469, 0, 0, 0, 0}, 6e-6},
      {"zero pose, right", &right_, {0, 0, 0, 0, 0, 0}, {0.01469, -0.01469, 0, 0, 0, 0}, 6e-6},
      {"roll 10, left", &left_, {10, 0}, {10.015, -10.015, 0, 0, 0, 0}, 6e-4},
      {"roll 10, right", &right_, {10, 0}, {-9.985, 9.985, 0, 0, 0, 0}, 6e-4},
      {"pitch 10, left", &left_, {0, 10}, {5.688, 5.581, 0, 0, 0, 0}, 6e-4},
      {"pitch 10, right", &right_, {0, 10}, {-5.581, -5.688, 0, 0, 0, 0}, 6e-4},
      {"roll 80, left", &left_, {80, 0}, {85.06, -85.06, 0, 0, 0, 0}, 6e-3},
      {"roll 83, left", &left_, {83, 0}, {82.01, -82.01, 0, 0, 0, 0}, 6e-3},
      {"roll rate at zero", &left_, {0, 0, 1, 0}, {kAny, kAny, 1.00004, -1.00004, 0, 0}, 6e-6},
      {"pitch rate at zero", &left_, {0, 0, 0, 1}, {kAny, kAny, 0.56535, 0.56535, 0, 0}, 6e-6},
      {"roll torque at zero",
       &left_,
       {0, 0, 0, 0, 1, 0},
       {kAny, kAny, 0, 0, 0.49998, -0.49998},
       6e-6},
      {"pitch torque at zero",
       &left_,
       {0, 0, 0, 0, 0, 1},
       {kAny, kAny, 0, 0, 0.88440, 0.88440},
       6e-6},
      {"roll rate at zero, right",
       &right_,
       {0, 0, 1, 0},
       {kAny, kAny, -1.00004, 1.00004, 0, 0},
       6e-6},
      {"roll rate at (10, 20)",
       &left_,
       {10, 20, 10, 0},
       {kAny, kAny, 10.2436, -10.1881, 0, 0},
       6e-5},
      {"pitch rate at (10, 20)", &left_, {10, 20, 0, 10}, {kAny, kAny, 5.7751, 5.1186, 0, 0}, 6e-5},
      {"roll torque at (10, 20)",
       &left_,
       {10, 20, 0, 0, 1, 0},
       {kAny, kAny, 0, 0, 0.46001, -0.51902},
       6e-6},
      {"pitch torque at (10, 20)",
       &left_,
       {10, 20, 0, 0, 0, 1},
       {kAny, kAny, 0, 0, 0.91562, 0.92061},
       6e-6},
      {"everything at (10, 20)",
       &left_,
       {10, 20, 10, 5, 1, 0.5},
       {21.5346, 0.8091, 13.1312, -7.6288, 0.91782, -0.05871},
       6e-5},
  };
  for (const auto& c : cases) {
    linkage_test::expect_six_near(six(c.solver->inverse(record<WristJoints>(c.args))), c.expected,
                                  c.tolerance, c.name);
  }
}

// Negating the arguments is the whole difference between the sides in inverse, so the results are
// compared exactly over 81 poses. All six arguments are negated, as leaving out a rate or torque
// would break the equality.
TEST_F(WristT1, RightSideIsTheLeftSideOfNegatedArguments) {
  for (double roll = -40; roll <= 40; roll += 10) {
    for (double pitch = -40; pitch <= 40; pitch += 10) {
      const Six args{roll, pitch, 3.0, -7.0, 0.4, 1.1};
      const Six negated{-roll, -pitch, -3.0, 7.0, -0.4, -1.1};
      EXPECT_EQ(six(right_.inverse(record<WristJoints>(args))),
                six(left_.inverse(record<WristJoints>(negated))));
    }
  }
}

TEST_F(WristT1, UnreachablePosesFailAsOutOfReach) {
  struct Case {
    const char* name;
    const ParallelWrist* solver;
    double roll, pitch;
  };
  // Reach along roll is not one unbroken range: on the left side roll 80 and roll 83 have
  // solutions in the reference table, while 81 has none. The corner row shows that 45 degrees on
  // both axes is not covered either.
  const Case cases[] = {
      {"both rods too short", &left_, 81, 0},
      {"rod 2 too short", &left_, 60, 60},
      {"corner inside +-45", &left_, 44, -45},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(c.solver->inverse({c.roll, c.pitch}), LinkageOutOfReachError) << c.name;
  }
  // The closed form's larger root leaves these rods open (44.758 mm and 44.055 mm instead of
  // 44); the other root closes them, next to the crank's toggle.
  const Case other_root[] = {
      {"rods close on the other root, right", &right_, 81, 0},
      {"rod 2 closes on the other root, left", &left_, -50, -45},
  };
  for (const auto& c : other_root) {
    const auto a = c.solver->inverse({c.roll, c.pitch});
    EXPECT_TRUE(std::isfinite(a.joint_position_up_deg) && std::isfinite(a.joint_position_lower_deg))
        << c.name;
    // A finite angle alone could belong to a crank turned far round, so the upper angle must also
    // stay within a quarter turn.
    EXPECT_LT(std::abs(a.joint_position_up_deg), 90.0) << c.name;
  }
}

TEST_F(WristT1, SolverWithoutSideRefusesConversions) {
  const ParallelWrist no_side("Left");
  EXPECT_FALSE(no_side.isLeft().has_value());
  // Conversions need the side for their signs, so they throw although geometry and weights are
  // common to both.
  EXPECT_THROW(no_side.forward({10, 0}), LinkageNoSideError);
  EXPECT_THROW(no_side.inverse({10, 0}), LinkageNoSideError);
}

TEST_F(WristT1, ForwardAfterInverseAtOnePose) {
  // The record from inverse goes into forward unchanged, so this also checks that the two agree on
  // units, signs and field order. The angles return 0.004 degrees off, which is the network's
  // residual at this pose.
  const auto back = left_.forward(left_.inverse({10, 20, 10, 5, 1, 0.5}));
  linkage_test::expect_six_near(six(back), {10.004, 20.004, 10.000, 5.001, 1.000, 0.500}, 1e-3,
                                "forward after inverse");
}

TEST_F(WristT1, InverseOfForwardReturnsTheActuatorAngles) {
  // Upper and lower angles through forward and back come back within the network's error.
  struct Case {
    double upper, lower;
  };
  for (const auto& c : {Case{10, 0}, Case{0, 10}, Case{10, -10}, Case{10, 10}, Case{-20, 15}}) {
    const WristJoints pose = left_.forward({c.upper, c.lower});
    // Only the pose is handed back; rates and torques stay zero because angles alone are compared.
    const UpperLowerActuators back =
        left_.inverse({pose.wrist_position_roll_deg, pose.wrist_position_pitch_deg});
    EXPECT_NEAR(back.joint_position_up_deg, c.upper, 0.02) << c.upper << ", " << c.lower;
    EXPECT_NEAR(back.joint_position_lower_deg, c.lower, 0.02) << c.upper << ", " << c.lower;
  }
  // The same start as the first case above, now pinned to its actual error, 0.0035 degrees on the
  // upper angle and -0.0109 on the lower, so a drift inside the 0.02 allowance is noticed too.
  const WristJoints pose = left_.forward({10, 0});
  const UpperLowerActuators back =
      left_.inverse({pose.wrist_position_roll_deg, pose.wrist_position_pitch_deg});
  EXPECT_NEAR(back.joint_position_up_deg, 10.0035, 6e-5);
  EXPECT_NEAR(back.joint_position_lower_deg, -0.0109, 6e-5);
}

TEST_F(WristT1, NaNPoseGivesNaNTargetsWithoutAnError) {
  // Comparisons with NaN are false, so a NaN roll does not end in the out-of-reach error. Both
  // angles become NaN even though pitch is valid; a caller has to test the targets itself.
  const Six out = six(left_.inverse({kNaN, 10}));
  EXPECT_TRUE(std::isnan(out[0]) && std::isnan(out[1]));
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1
