#include <gtest/gtest.h>

#include "linkage_test_support.hpp"
#include "velmora_qvx/algorithm/qv1/linkage/zd_parallel_wrist_qv1_t3.hpp"

#include <Eigen/LU>

#include <cmath>

namespace velmora_qvx::algorithm::qv1 {
namespace {

using linkage_test::kAny;
using linkage_test::record;
using linkage_test::Six;
using linkage_test::six;
using zd_parallel_wrist_qv1_t3::ParallelWrist;

class WristT3 : public ::testing::Test {
 protected:
  const ParallelWrist left_{"left"};
  const ParallelWrist right_{"right"};
};

TEST_F(WristT3, NetworkReproducesItsReferenceValues) {
  struct Case {
    double in1, in2, pitch, roll;
  };
  const Case cases[] = {
      {0.0, 0.0, -0.000023039, -0.003369070},
      {0.1, -0.1, 0.116661363, -0.003708920},  // opposite cranks: pitch
      {-0.1, 0.1, -0.116681848, -0.003738669},
      {0.1, 0.1, -0.000016894, 0.096545394},  // equal cranks: roll
      {0.5, -0.5, 0.592601129, -0.003262395},
      {0.5, 0.5, -0.000051082, 0.495405256},
      {1.0, 0.2, 0.452041631, 0.540548313},
      {-1.5149, -1.5106, -0.092863414, -1.500561778},  // ends of the input ranges
      {1.5708, 1.5708, 0.019963266, 1.507975664},
      {100.0, -100.0, -1.577407244, 1.954938239},  // every hidden unit saturated
  };
  const ParallelWrist no_side("");
  for (const auto& c : cases) {
    const auto out = left_.fk_nnfit(c.in1, c.in2);
    EXPECT_NEAR(out[0], c.pitch, 1e-9) << c.in1 << ", " << c.in2;
    EXPECT_NEAR(out[1], c.roll, 1e-9) << c.in1 << ", " << c.in2;
    EXPECT_EQ(no_side.fk_nnfit(c.in1, c.in2), out);
  }
}

TEST_F(WristT3, JacobianAtTheZeroPoseHasItsClosedForm) {
  const LinkageGeometry& g = left_.geometry();
  const Eigen::Vector3d rc1(g.initial_rc1[0], g.initial_rc1[1], g.initial_rc1[2]);
  const Eigen::Vector3d rc2(g.initial_rc2[0], g.initial_rc2[1], g.initial_rc2[2]);
  // Crank (-14, 0, 0) and rod (2, 0, -43.9): J_theta = -614.6 on both rods, rod moments
  // (-526.8, -614.6, -24) and (526.8, -614.6, 24).
  const Eigen::Matrix2d a = linkage_jacobian(g, 0.0, rc1, rc2, 0.0, 0.0);
  EXPECT_NEAR(a(0, 0), 6.0 / 7.0, 1e-12);
  EXPECT_NEAR(a(0, 1), 1.0, 1e-12);
  EXPECT_NEAR(a(1, 0), -6.0 / 7.0, 1e-12);
  EXPECT_NEAR(a(1, 1), 1.0, 1e-12);
  const Eigen::Matrix2d a_inv = a.inverse();
  EXPECT_NEAR(a_inv(0, 0), 7.0 / 12.0, 1e-12);
  EXPECT_NEAR(a_inv(0, 1), -7.0 / 12.0, 1e-12);
  EXPECT_NEAR(a_inv(1, 0), 0.5, 1e-12);
  EXPECT_NEAR(a_inv(1, 1), 0.5, 1e-12);
}

// (upper, lower angle, upper, lower rate, upper, lower torque) into forward; (roll, pitch, roll
// rate, pitch rate, roll torque, pitch torque) out. The right side returns the negatives.
TEST_F(WristT3, ForwardReproducesItsReferenceValues) {
  struct Case {
    Six args, expected;
  };
  const Case cases[] = {
      {{0, 0}, {-0.1930, 0.0013, 0, 0, 0, 0}},
      // Equal rates move only the pitch, opposite rates only the roll.
      {{0, 0, 10, 10, 1, 1}, {kAny, kAny, 0.0000, 11.6649, 0.0000, 1.7145}},
      {{0, 0, 10, -10, 1, -1}, {kAny, kAny, 9.9985, 0.0000, 2.0003, 0.0000}},
      {{20, -15}, {17.2512, 2.9119, 0, 0, 0, 0}},
      {{20, -15, 10, 5, 2, -1}, {17.2512, 2.9119, 2.3745, 8.7363, 3.0079, 0.8994}},
  };
  for (const auto& c : cases) {
    const UpperLowerActuators args = record<UpperLowerActuators>(c.args);
    const Six left = six(left_.forward(args));
    linkage_test::expect_six_near(left, c.expected, 6e-5, "left");
    Six negated = left;
    for (double& v : negated) v = -v;
    EXPECT_EQ(six(right_.forward(args)), negated);
  }
}

// (roll, pitch, roll rate, pitch rate, roll torque, pitch torque) into inverse.
TEST_F(WristT3, InverseReproducesItsReferenceValues) {
  struct Case {
    const char* name;
    const ParallelWrist* solver;
    Six args, expected;
  };
  const Case cases[] = {
      // Not 0: the 44 mm rods are longer than the 43.9455 mm the points span at rest.
      {"zero pose, left", &left_, {0, 0}, {0.2232, -0.2232, 0, 0, 0, 0}},
      {"zero pose, right", &right_, {0, 0}, {0.2232, -0.2232, 0, 0, 0, 0}},
      {"roll 10", &left_, {10, 0}, {10.2285, -10.2285, 0, 0, 0, 0}},
      {"pitch 10", &left_, {0, 10}, {8.8138, 8.3091, 0, 0, 0, 0}},
      {"roll rate", &left_, {0, 0, 10, 0}, {kAny, kAny, 10.0018, -10.0018, 0, 0}},
      {"pitch rate", &left_, {0, 0, 0, 10}, {kAny, kAny, 8.5730, 8.5730, 0, 0}},
      {"roll torque", &left_, {0, 0, 0, 0, 1, 0}, {kAny, kAny, 0, 0, 0.4999, -0.4999}},
      {"pitch torque", &left_, {0, 0, 0, 0, 0, 1}, {kAny, kAny, 0, 0, 0.5832, 0.5832}},
      // The rates and torques here depend on G_matrix being built from the wrist roll.
      {"everything at (20, 20)",
       &left_,
       {20, 20, 10, 10, 1, 1},
       {38.5393, -4.1091, 20.4801, -2.8632, 0.9844, 0.0558}},
  };
  for (const auto& c : cases) {
    linkage_test::expect_six_near(six(c.solver->inverse(record<WristJoints>(c.args))), c.expected,
                                  6e-5, c.name);
  }
}

TEST_F(WristT3, RightSideIsTheLeftSideOfNegatedArguments) {
  for (double roll = -40; roll <= 40; roll += 10) {
    for (double pitch = -30; pitch <= 30; pitch += 10) {
      const Six args{roll, pitch, -2.0, 5.0, 0.7, -0.2};
      const Six negated{-roll, -pitch, 2.0, -5.0, -0.7, 0.2};
      EXPECT_EQ(six(right_.inverse(record<WristJoints>(args))),
                six(left_.inverse(record<WristJoints>(negated))));
    }
  }
}

TEST_F(WristT3, ReachEndsAtPitchOf78Point5Degrees) {
  EXPECT_NO_THROW(left_.inverse({0, 78.50}));
  EXPECT_NO_THROW(left_.inverse({0, -78.50}));
  EXPECT_THROW(left_.inverse({0, 78.51}), LinkageOutOfReachError);
  EXPECT_THROW(left_.inverse({0, 80}), LinkageOutOfReachError);
  EXPECT_THROW(right_.inverse({0, -80}), LinkageOutOfReachError);
}

// Within +-45 degrees the closed form can return a crank angle whose rod does not close
// (roll 33, pitch 43: rod 2 would span 43.437 mm instead of 44). Such a pose is out of reach.
TEST_F(WristT3, RootsThatLeaveARodOpenAreOutOfReach) {
  EXPECT_THROW(left_.inverse({33, 43}), LinkageOutOfReachError);
  EXPECT_THROW(right_.inverse({-33, -43}), LinkageOutOfReachError);
  // Every pose of the working range keeps both rods closed and converts.
  EXPECT_NO_THROW(linkage_test::worst_round_trip(left_.linkage(), -40, 40, -30, 30, 1.0, 0, 0));
}

TEST_F(WristT3, SolverWithoutSideRefusesConversions) {
  const ParallelWrist no_side("Left");
  EXPECT_FALSE(no_side.isLeft().has_value());
  EXPECT_THROW(no_side.forward({0, 0}), LinkageNoSideError);
  EXPECT_THROW(no_side.inverse({0, 0}), LinkageNoSideError);
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1
