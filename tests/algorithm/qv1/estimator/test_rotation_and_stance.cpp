/*
 * Checks the estimator's stages one at a time: the rotation built from the IMU angles, the
 * decoding of a rotation into Euler angles, the acceleration prediction, and the choice of the
 * stance foot. The last two work through the estimator's public state, so the tests write its
 * inputs, call one method and read the result back. The stance choice also depends on the contact
 * flags left by the previous call, which is why many of its cases start from a given pair of
 * flags.
 */
#include "leg_fixture.hpp"
#include "velmora_qvx/algorithm/qv1/state_estimator/estimator.hpp"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <numbers>
#include <random>

namespace velmora_qvx::algorithm::qv1::state_estimator {
namespace {

using std::numbers::pi;

Eigen::Matrix3d Rx(double a) { return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitX()).matrix(); }
Eigen::Matrix3d Ry(double a) { return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitY()).matrix(); }
Eigen::Matrix3d Rz(double a) { return Eigen::AngleAxisd(a, Eigen::Vector3d::UnitZ()).matrix(); }

// The tolerance is absolute and applies to the worst component. Eigen's isApprox is relative,
// which would be useless against the expected vectors that are zero.
bool near(const Eigen::Vector3d& a, const Eigen::Vector3d& b, double tolerance) {
  return (a - b).cwiseAbs().maxCoeff() <= tolerance;
}

TEST(RotImu, ComposesRollFirstAndYawLast) {
  Eigen::Matrix3d expected;
  // These are the entries of Rx(0.1) * Ry(0.2) * Rz(0.3); the top right one, for example, is
  // sin(0.2) = 0.198669. The opposite order would put that value, negated, at the bottom left.
  expected << 0.936293, -0.289629, 0.198669,  //
      0.312992, 0.944702, -0.097843,          //
      -0.159345, 0.153792, 0.97517;
  EXPECT_TRUE(Estimator::rot_imu(Eigen::Vector3d(0.1, 0.2, 0.3)).isApprox(expected, 1e-6));
  // Only the first three of the nine IMU values count.
  ImuVector imu = ImuVector::Constant(5.0);
  imu.head<3>() << 0.1, 0.2, 0.3;
  EXPECT_TRUE(Estimator::rot_imu(imu).isApprox(Rx(0.1) * Ry(0.2) * Rz(0.3), 1e-15));
  EXPECT_THROW(Estimator::rot_imu(Eigen::Vector2d(0.1, 0.2)), std::invalid_argument);
}

TEST(Rot2Euler, DecodesZYXWithAGimbalLockBranch) {
  struct Case {
    const char* name;
    Eigen::Matrix3d R;
    Eigen::Vector3d expected;
    double tolerance;
  };
  // rot2euler expects Rz * Ry * Rx, while rot_imu builds Rx * Ry * Rz. The two agree for a single
  // angle, but (0.3, 0.2, 0) comes back as other angles. Near a pitch of pi/2 only a combination
  // of x and z is determined, so z is set to 0 and a yaw of 0.3 appears as x = -0.3. The last two
  // rows enclose the switch to that branch: the cosine of the pitch is 2e-6 in one and 5e-7 in the
  // other.
  const Case cases[] = {
      {"single yaw survives rot_imu",
       Estimator::rot_imu(Eigen::Vector3d(0, 0, 0.5)),
       {0, 0, 0.5},
       1e-15},
      {"two angles do not",
       Estimator::rot_imu(Eigen::Vector3d(0.3, 0.2, 0)),
       {0.305732, 0.190954, 0.059833},
       1e-6},
      {"pitch of pi/2 locks", Ry(pi / 2), {0, pi / 2, 0}, 1e-12},
      {"yaw folds into x when locked", Rz(0.3) * Ry(pi / 2), {-0.3, pi / 2, 0}, 1e-9},
      {"sy 2e-6 is still regular", Rz(0.3) * Ry(pi / 2 - 2e-6), {0, pi / 2 - 2e-6, 0.3}, 1e-9},
      {"sy 5e-7 is singular", Rz(0.3) * Ry(pi / 2 - 5e-7), {-0.3, pi / 2 - 5e-7, 0}, 1e-9},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(near(Estimator::rot2euler(c.R), c.expected, c.tolerance))
        << c.name << ": " << Estimator::rot2euler(c.R).transpose();
  }
  std::mt19937 rng(11);
  // The limit of 1.5 stays below pi/2, where the cosine is still about 0.07, so the draws never
  // reach the locked branch and the angles come back unchanged.
  std::uniform_real_distribution<double> angle(-1.5, 1.5);
  for (int i = 0; i < 50; ++i) {
    const Eigen::Vector3d a(angle(rng), angle(rng), angle(rng));
    EXPECT_TRUE(near(Estimator::rot2euler(Rz(a.z()) * Ry(a.y()) * Rx(a.x())), a, 1e-12));
  }
}

class EstimatorMembers : public ::testing::Test {
 protected:
  Estimator estimator{testing::leg_model()};
};

TEST_F(EstimatorMembers, ImuPredictionTakesTheAccelerometerWithGravitysSign) {
  struct Case {
    Eigen::Vector3d angles, accel, expected;
  };
  // The results follow -(R * accel) - (0, 0, 9.81): a reading of +9.81 gives -19.62, and -9.81
  // cancels to 0. The yaw row fixes the direction of the rotation, since R turns x into +y and the
  // minus sign makes it -1; the transposed matrix would give +1.
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 9.81}, {0, 0, -19.62}},
      {{0, 0, 0}, {0, 0, -9.81}, {0, 0, 0}},
      {{0, 0, pi / 2}, {1, 0, 0}, {0, -1, -9.81}},
  };
  for (const Case& c : cases) {
    RobotData d;
    d.imu = ImuVector::Zero();
    d.imu->head<3>() = c.angles;
    d.imu->segment<3>(3) << 7, 8, 9;  // angular rates: not read
    d.imu->tail<3>() = c.accel;
    estimator.robot_data = d;
    // Marker values in the first half, which must survive the call: IMUPre writes its prediction
    // to the last three entries.
    estimator.BodyPreState.acc.head<3>() << 1, 2, 3;
    estimator.IMUPre();
    EXPECT_TRUE(near(estimator.BodyPreState.acc.tail<3>(), c.expected, 1e-12))
        << estimator.BodyPreState.acc.transpose();
    EXPECT_EQ(estimator.BodyPreState.acc.head<3>(), Eigen::Vector3d(1, 2, 3));
  }
}

TEST_F(EstimatorMembers, NoTouchdownMeansNoStanceAndZeroHeight) {
  estimator.BodyKinComputeState.pos(5) = 0.2;
  estimator.LlegState.pos(5) = -0.7;
  estimator.state_machine();
  EXPECT_FALSE(estimator.BodyKinComputeState.contact_state[0]);
  EXPECT_FALSE(estimator.BodyKinComputeState.contact_state[1]);
  // Body minus left foot would give a height of 0.2 + 0.7 = 0.9 here. With no stance foot the
  // result must be zero instead.
  EXPECT_TRUE(estimator.BodyKinpos->isZero(0.0));
  EXPECT_TRUE(estimator.BodyKinvel->isZero(0.0));
}

TEST_F(EstimatorMembers, StanceSwitchesOnAForceRiseAboveOneHundredPerCycle) {
  enum Rel { kNone, kLeft, kRight };
  struct Case {
    bool left_before, right_before;
    double left_rise, right_rise;
    bool left_after, right_after;
    Rel relative_to;
  };
  constexpr double kNo = 100.0;  // exactly the threshold does not count
  constexpr double kYes = 100.0001;
  constexpr double kFall = -400.0;  // a foot unloading
  // A right rise above the threshold selects the right foot whatever the left one does; otherwise
  // a left rise selects the left; otherwise the flags stay as they were. Unloading therefore does
  // not end a stance, and both feet are never marked at once. The order of the two tests matters
  // when both feet rise together.
  const Case cases[] = {
      {false, false, kNo, kNo, false, false, kNone},
      {false, false, kYes, kNo, true, false, kLeft},
      {false, false, kNo, kYes, false, true, kRight},
      {false, false, kYes, kYes, false, true, kRight},
      {true, false, kNo, kNo, true, false, kLeft},
      {true, false, kFall, kNo, true, false, kLeft},
      {true, false, kYes, kNo, true, false, kLeft},
      {true, false, kNo, kYes, false, true, kRight},
      {true, false, kYes, kYes, false, true, kRight},
      {false, true, kNo, kNo, false, true, kRight},
      {false, true, kNo, kFall, false, true, kRight},
      {false, true, kNo, kYes, false, true, kRight},
      {false, true, kYes, kNo, true, false, kLeft},
      {false, true, kYes, kYes, false, true, kRight},
  };
  const Vector6d base_pos = (Vector6d() << 0.1, 0.2, 0.3, 0.01, 0.02, 0.0).finished();
  const Vector6d base_vel = (Vector6d() << 1, 2, 3, 4, 5, 6).finished();
  const Vector6d left_pos = (Vector6d() << 0.0, 0.1, 0.0, 0.05, 0.1, -0.72).finished();
  const Vector6d left_vel = (Vector6d() << 0.5, 0.0, 0.0, -0.1, 0.0, 0.02).finished();
  const Vector6d right_pos = (Vector6d() << 0.0, -0.1, 0.2, -0.05, -0.1, -0.69).finished();
  const Vector6d right_vel = (Vector6d() << 0.0, 0.3, 0.0, 0.2, 0.1, -0.03).finished();
  int row = 0;
  for (const Case& c : cases) {
    // Each row gets its own estimator on the shared model, so flags and results from the row
    // before cannot leak in.
    Estimator e{estimator.model};
    e.BodyKinComputeState.pos = base_pos;
    e.BodyKinComputeState.vel = base_vel;
    e.LlegState.pos = left_pos;
    e.LlegState.vel = left_vel;
    e.RlegState.pos = right_pos;
    e.RlegState.vel = right_vel;
    e.BodyKinComputeState.contact_state = {c.left_before, c.right_before};
    e.LlegState.dtau(5) = c.left_rise;
    e.RlegState.dtau(5) = c.right_rise;
    e.state_machine();
    EXPECT_EQ(e.BodyKinComputeState.contact_state[0], c.left_after) << "row " << row;
    EXPECT_EQ(e.BodyKinComputeState.contact_state[1], c.right_after) << "row " << row;
    // The Vector6d casts give both branches one type, as Eigen's difference expressions would not
    // match. In z the left foot gives 0 - (-0.72) = 0.72 and the right 0.69, so the wrong foot
    // cannot pass.
    const Vector6d want_pos = c.relative_to == kNone   ? Vector6d::Zero()
                              : c.relative_to == kLeft ? Vector6d(base_pos - left_pos)
                                                       : Vector6d(base_pos - right_pos);
    const Vector6d want_vel = c.relative_to == kNone   ? Vector6d::Zero()
                              : c.relative_to == kLeft ? Vector6d(base_vel - left_vel)
                                                       : Vector6d(base_vel - right_vel);
    EXPECT_EQ(*e.BodyKinpos, want_pos) << "row " << row;
    EXPECT_EQ(*e.BodyKinvel, want_vel) << "row " << row;
    ++row;
  }
}

TEST_F(EstimatorMembers, ASlowlyLoadedFootNeverBecomesTheStanceFoot) {
  // One rise of 150 makes the left foot the stance foot, the state the loop must leave unchanged.
  estimator.LlegState.dtau(5) = 150.0;
  estimator.state_machine();
  ASSERT_TRUE(estimator.BodyKinComputeState.contact_state[0]);
  // The right foot takes 1000 N over ten cycles, never more than 100 N in one.
  for (int i = 0; i < 10; ++i) {
    // The threshold looks at the rise within one cycle and keeps no running sum, so ten steps of
    // exactly 100 do not switch the stance. The left foot's fall of 100 per cycle does not release
    // it either.
    estimator.LlegState.dtau(5) = -100.0;
    estimator.RlegState.dtau(5) = 100.0;
    estimator.state_machine();
  }
  EXPECT_TRUE(estimator.BodyKinComputeState.contact_state[0]);
  EXPECT_FALSE(estimator.BodyKinComputeState.contact_state[1]);
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1::state_estimator
