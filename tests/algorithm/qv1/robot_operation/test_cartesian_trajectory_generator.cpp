/*
 * Checks how straight-line moves between two poses are sampled: where they start and end, how
 * orientation keeps pace with position, and which inputs are refused. Poses go in as seven values,
 * position then quaternion with w last, and come back in the same layout. Setting max_jerk to 0
 * selects the trapezoid, which includes both end poses; a positive jerk limit gives a plan whose
 * samples begin one period into the move and may stop just short of the target.
 */
#include "velmora_qvx/algorithm/qv1/robot_operation/cartesian_trajectory_generator.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <Eigen/Geometry>

namespace velmora_qvx::algorithm::qv1::robot_operation {
namespace {

// The quaternion is stored as given, without normalising, so tests can scale or zero it
// afterwards.
Eigen::VectorXd pose(const Eigen::Vector3d& p, const Eigen::Quaterniond& q) {
  Eigen::VectorXd v(7);
  v << p, q.x(), q.y(), q.z(), q.w();
  return v;
}

// Eigen's constructor takes w first, while a pose stores it last, hence index 6 in front.
Eigen::Quaterniond orientation(const Pose7& p) {
  return Eigen::Quaterniond(p[6], p[3], p[4], p[5]);
}

const Eigen::Quaterniond kStartQ(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()));
const Eigen::Quaterniond kEndQ(Eigen::AngleAxisd(-1.1, Eigen::Vector3d(0, 1, -1).normalized()));

TEST(CartesianTrajectoryGenerator, DefaultsAndAPureRotationIsNotPlanned) {
  CartesianTrajectoryGenerator generator;
  EXPECT_EQ(generator.dt, 0.005);
  EXPECT_EQ(generator.max_velocity, 5.0);
  EXPECT_EQ(generator.max_acceleration, 10.0);
  EXPECT_EQ(generator.max_jerk, 50.0);
  const Eigen::Vector3d p(0.3, 0.2, 0.1);
  // The plan runs along the distance between the positions; with equal positions that length is 0
  // and no pose results, although the orientations differ.
  EXPECT_TRUE(generator.generate(pose(p, kStartQ), pose(p, kEndQ)).empty());
  // A tiny step is planned (with the trapezoid: the jerk-limited plan of a move shorter than a
  // period has no sample).
  generator.max_jerk = 0;
  EXPECT_FALSE(
      generator.generate(pose(p, kStartQ), pose(p + Eigen::Vector3d(1e-9, 0, 0), kEndQ)).empty());
}

TEST(CartesianTrajectoryGenerator, TrapezoidalMovesStartAndEndAtTheRequestedPoses) {
  // At 0.5 m/s and 1.0 m/s² the ramps take 0.125 m each, so the 0.5 m line cruises for 0.25 m and
  // lasts 1.5 s.
  CartesianTrajectoryGenerator generator(0.01);
  generator.max_jerk = 0;
  generator.max_velocity = 0.5;
  generator.max_acceleration = 1.0;
  const Eigen::Vector3d p0(0.1, -0.2, 0.3), p1(0.4, 0.2, 0.3);  // 0.5 m
  // Input quaternions of any length are read as their normalised values.
  Eigen::VectorXd start = pose(p0, kStartQ), target = pose(p1, kEndQ);
  start.tail<4>() *= 3.0;
  target.tail<4>() *= 0.2;
  const auto poses = generator.generate(start, target);
  ASSERT_GT(poses.size(), 10u);
  EXPECT_TRUE(poses.front().head<3>().isApprox(p0, 1e-12));
  // A quaternion and its negative describe the same rotation, so either sign is accepted.
  EXPECT_TRUE(orientation(poses.front()).isApprox(kStartQ, 1e-12) ||
              orientation(poses.front()).coeffs().isApprox(-kStartQ.coeffs(), 1e-12));
  EXPECT_LT((poses.back().head<3>() - p1).norm(), 1e-9);
  EXPECT_LT(orientation(poses.back()).angularDistance(kEndQ), 1e-9);

  // The orientation turns about one fixed axis by the same fraction as the position moves.
  const double total = kStartQ.angularDistance(kEndQ);
  for (const auto& p : poses) {
    EXPECT_NEAR(orientation(p).norm(), 1.0, 1e-12);
    const double fraction = (p.head<3>() - p0).norm() / (p1 - p0).norm();
    EXPECT_NEAR(kStartQ.angularDistance(orientation(p)), fraction * total, 1e-9);
  }
}

TEST(CartesianTrajectoryGenerator, OrientationTakesTheShorterArcWhateverTheSign) {
  CartesianTrajectoryGenerator generator(0.01);
  const Eigen::Quaterniond turned(Eigen::AngleAxisd(0.8, Eigen::Vector3d::UnitZ()));
  // Negating all four components keeps the rotation of 0.8 rad but puts it on the far side of the
  // sphere. Blending towards it without a sign change would turn the long way, about 5.48 rad, and
  // pass through angles above 0.8.
  const Eigen::Quaterniond flipped(-turned.w(), -turned.x(), -turned.y(), -turned.z());
  const auto poses = generator.generate(pose({0, 0, 0}, Eigen::Quaterniond::Identity()),
                                        pose({0.2, 0, 0}, flipped));
  ASSERT_FALSE(poses.empty());
  for (const auto& p : poses) {
    EXPECT_LE(Eigen::Quaterniond::Identity().angularDistance(orientation(p)), 0.8 + 1e-9);
  }
}

TEST(CartesianTrajectoryGenerator, JerkLimitedMovesStayOnTheSegmentWithinTheSpeedLimit) {
  CartesianTrajectoryGenerator generator;
  generator.max_velocity = 0.2;
  const Eigen::Vector3d p0(0, 0, 0), p1(0.3, -0.1, 0.05);
  const auto poses = generator.generate(pose(p0, kStartQ), pose(p1, kEndQ));
  ASSERT_GT(poses.size(), 10u);
  const Eigen::Vector3d direction = (p1 - p0).normalized();
  // Starting from p0 rather than the first pose also puts the first step under the speed limit:
  // 0.2 m/s over 0.005 s is 1 mm.
  Eigen::Vector3d previous = p0;
  for (const auto& p : poses) {
    const Eigen::Vector3d offset = p.head<3>() - p0;
    EXPECT_LT((offset - offset.dot(direction) * direction).norm(), 1e-12);
    EXPECT_LE((p.head<3>() - previous).norm(), 0.2 * generator.dt + 1e-9);
    previous = p.head<3>();
  }
  EXPECT_GT((poses.front().head<3>() - p0).norm(), 0.0) << "one period into the move";
  EXPECT_LE((poses.back().head<3>() - p1).norm(), 0.2 * generator.dt + 1e-9);
}

TEST(CartesianTrajectoryGenerator, ACallsPeriodAndSpeedsApplyToThatCallOnly) {
  CartesianTrajectoryGenerator generator(0.01);
  const auto start = pose({0, 0, 0}, kStartQ), target = pose({0.5, 0, 0}, kEndQ);
  const auto fine = generator.generate(start, target);
  // The two empty optionals leave the start and end speeds at their defaults, which the 0.0, 0.0
  // call below shows to be zero. Doubling the period halves the number of poses.
  const auto coarse = generator.generate(start, target, std::nullopt, std::nullopt, 0.02);
  EXPECT_EQ(generator.dt, 0.01);
  EXPECT_NEAR(static_cast<double>(fine.size()) / coarse.size(), 2.0, 0.1);
  EXPECT_EQ(generator.generate(start, target, 0.0, 0.0).size(), fine.size());
  // Repeating the plain call after the 0.02 one shows that the override did not stick.
  EXPECT_EQ(generator.generate(start, target).size(), fine.size());
}

// Trapezoids end exactly at the target pose: one whose closing value rounding put at
// 1.0000000000000002, and one ending at speed, whose closing value lay past 1 and failed the call.
// A plan value outside [0, 1] still fails it (a start speed above the limit: its cruise starts
// behind the start).
TEST(CartesianTrajectoryGenerator, TrapezoidsEndAtTheTargetPoseAndValuesOutsideFailTheCall) {
  CartesianTrajectoryGenerator generator(0.1);
  generator.max_jerk = 0;
  generator.max_velocity = 0.2;
  generator.max_acceleration = 0.5;
  const struct { double length, v_end; } lines[] = {{0.3, 0.0}, {1.0, 0.12}};
  for (const auto& line : lines) {
    SCOPED_TRACE(line.length);
    // The arguments repeat the generator's own limits and period, so this plan and the generated
    // poses must match in count.
    const auto plan = make_motion_plan(line.length, 0, line.v_end, 0.2, 0.5, 0, 0.1);
    EXPECT_EQ(plan.back(), 1.0);
    const auto poses = generator.generate(pose({0, 0, 0}, kStartQ),
                                          pose({line.length, 0, 0}, kEndQ), 0.0, line.v_end);
    ASSERT_EQ(poses.size(), plan.size());
    EXPECT_EQ(poses.back().head<3>(), Eigen::Vector3d(line.length, 0, 0));
    EXPECT_LT(orientation(poses.back()).angularDistance(kEndQ), 1e-12);
  }
  EXPECT_THAT(
      [&] {
        // Going from 1.0 to the 0.2 limit at 0.5 gives a ramp of (0.04 - 1.0) / (2 * 0.5) = -0.96
        // m, which on a 1 m line is a plan value far below 0.
        generator.generate(pose({0, 0, 0}, kStartQ), pose({1.0, 0, 0}, kEndQ), 1.0, 0.0);
      },
      ::testing::ThrowsMessage<std::invalid_argument>(::testing::HasSubstr("[0, 1]")));
}

TEST(CartesianTrajectoryGenerator, MalformedPosesAndPlansThatCannotBeMadeFailTheCall) {
  CartesianTrajectoryGenerator generator;
  const auto good = pose({0, 0, 0}, kStartQ);
  EXPECT_THROW(generator.generate(Eigen::VectorXd::Zero(6), good), std::invalid_argument);
  // The position differs from the start, so the move has a length and the error comes from the
  // quaternion that cannot be normalised.
  Eigen::VectorXd zero_q = pose({1, 0, 0}, kEndQ);
  zero_q.tail<4>().setZero();
  EXPECT_THROW(generator.generate(good, zero_q), std::invalid_argument);
  // One metre at 1e-4 m/s takes 10000 s, or about two million samples at 0.005 s, against a bound
  // of 1000.
  generator.max_velocity = 1e-4;
  generator.limits.max_samples = 1000;
  EXPECT_THROW(generator.generate(good, pose({1, 0, 0}, kEndQ)), PlanTooLong);
  // Limits ruckig cannot plan with: an error, not the poses of a plan cut short.
  generator.max_velocity = 5.0;
  // The speed is restored first so that the bound of 1000 samples, still in force, is not what
  // fails this call.
  generator.max_jerk = std::numeric_limits<double>::max();
  EXPECT_THROW(generator.generate(good, pose({1, 0, 0}, kEndQ)), TrajectoryError);
}

TEST(CartesianTrajectoryGenerator, SlerpIsTheModulesSlerp) {
  const Eigen::Vector4d q1 = kStartQ.coeffs(), q2 = kEndQ.coeffs();
  // Compared exactly, not within a tolerance: the static member must give the same bits as the
  // free function.
  EXPECT_EQ(CartesianTrajectoryGenerator::slerp(q1, q2, 0.3), slerp(q1, q2, 0.3));
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1::robot_operation
