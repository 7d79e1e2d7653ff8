/*
 * Checks the URDF reader and the estimator's kinematics, contact wrenches, singularity warning and
 * input checks against values worked out by hand from the fixture legs. A typical test builds a
 * model from URDF text, fills a record with pose(), runs estimate() and reads the results from the
 * estimator's public members. The estimator keeps state between cycles, such as the last contact
 * wrench, so the order and number of estimate() calls are part of what is tested. Six-element
 * vectors hold the rotational part first, then the linear part, the reverse of Pinocchio's own
 * order.
 */
#include "leg_fixture.hpp"
#include "support/log_capture.hpp"
#include "velmora_qvx/algorithm/qv1/state_estimator/estimator.hpp"
#include "velmora_qvx/algorithm/qv1/state_estimator/tool.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

#include <gtest/gtest.h>

#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include <Eigen/Geometry>

#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace velmora_qvx::algorithm::qv1::state_estimator {
namespace {

using testing::kHipPitchZ;
using testing::kHipY;
using testing::kShank;
using testing::kThigh;

// Says that the Jacobian's condition number is too large and the system is near a singular state.
// The near-singular test counts log lines by this text, so it has to change together with the
// logged message.
const std::string kWarning = "雅各比矩阵条件数过大，系统接近奇异状态。";

// The search resumes after the inserted text. The waist case below needs this: its replacement
// ends in the very "</robot>" being searched for, and restarting at the same place would never
// finish.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Both legs with the given hip pitch, knee and ankle pitch angles, at rest.
RobotData pose(double hip, double knee, double ankle) {
  // Roll and yaw stay zero, so each leg bends in a vertical plane and the foot's pitch is simply
  // hip + knee + ankle.
  RobotData d;
  d.positions = LegVector::Zero();
  for (const int first : {0, 6}) {
    (*d.positions)(first + 2) = hip;
    (*d.positions)(first + 3) = knee;
    (*d.positions)(first + 4) = ankle;
  }
  d.velocities = LegVector::Zero();
  d.torques = LegVector::Zero();
  // A level IMU at rest: entry 8 is vertical acceleration, with the same -9.81 sign that the
  // synthesised logs use.
  d.imu = ImuVector::Zero();
  (*d.imu)(8) = -9.81;
  return d;
}

TEST(ReadUrdf, BuildsAFixedBaseModelAndReportsItsSize) {
  const auto path = testing::write_temp_file("legs", testing::leg_urdf());
  ::testing::internal::CaptureStdout();
  const auto model = read_urdf(path.string());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  std::filesystem::remove(path);
  EXPECT_EQ(printed, "Model has 12 configuration variables and 12 velocity variables.\n");
  // No extra variables for a floating base: two legs of six revolute joints give 12. In names,
  // entry 0 is Pinocchio's "universe", so the legs start at 1 and 7.
  EXPECT_EQ(model->nq, 12);
  // The estimator relies on the left leg coming first, in chain order.
  EXPECT_EQ(model->names[1], "l_hip_roll");
  EXPECT_EQ(model->names[6], "l_ankle_roll");
  EXPECT_EQ(model->names[7], "r_hip_roll");
}

TEST(ReadUrdf, AFileThatIsMissingOrDoesNotParseIsAnErrorNamingIt) {
  std::string heavy = testing::leg_urdf();
  const auto mass = heavy.find("<mass value=\"");
  ASSERT_NE(mass, std::string::npos);
  // Turns the first mass, the base's, into "heavy10", which leaves well-formed XML with a value
  // that is not a number.
  heavy.insert(mass + std::string("<mass value=\"").size(), "heavy");
  const auto bad = testing::write_temp_file("heavy", heavy);
  const auto missing = bad.parent_path() / "no_such_model.urdf";
  for (const auto& path : {bad, missing}) {
    SCOPED_TRACE(path.string());
    ::testing::internal::CaptureStdout();
    try {
      read_urdf(path.string());
      ADD_FAILURE() << "no error";
    } catch (const velmora_robot_descriptions::RobotDescriptionError& e) {
      EXPECT_NE(std::string(e.what()).find(path.string()), std::string::npos) << e.what();
    }
    // The size line belongs to a successful read, so a failed one must print nothing.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  std::filesystem::remove(bad);
}

TEST(EstimatorConstruction, RejectsAModelItCannotIndexSafely) {
  struct Case {
    const char* name;
    std::string urdf;
  };
  const std::string legs = testing::leg_urdf();
  const std::string waist =
      "<link name=\"torso\"/><joint name=\"waist\" type=\"revolute\"><parent link=\"base\"/>"
      "<child link=\"torso\"/><axis xyz=\"0 0 1\"/>"
      "<limit lower=\"-1\" upper=\"1\" effort=\"10\" velocity=\"1\"/></joint></robot>";
  // Each edit keeps the URDF loadable, so that the estimator is what refuses it. Renaming
  // r_foot_roll changes the link and the joint's child reference together, and the quotes around
  // base limit the match to the whole name.
  const Case cases[] = {
      {"no right foot frame", replaced(legs, "r_foot_roll", "r_sole")},
      {"no base frame", replaced(legs, "\"base\"", "\"pelvis\"")},
      {"a thirteenth joint", replaced(legs, "</robot>", waist)},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(Estimator{testing::model_from_urdf(c.urdf)}, std::invalid_argument) << c.name;
  }
  EXPECT_THROW(Estimator{nullptr}, std::invalid_argument);
}

TEST(KinObs, FootPosesAndVelocitiesInTheFootsOwnFrameRotationFirst) {
  Estimator e{testing::leg_model()};
  const double a = 0.3;
  const double knee_rate = 0.5;
  // Hip -a, knee 2a, ankle -a keeps the foot flat, straight below the hip.
  RobotData d = pose(-a, 2 * a, -a);
  (*d.velocities)(3) = knee_rate;
  e.estimate(d);

  EXPECT_TRUE(e.BodyKinComputeState.pos.isZero(1e-15));
  EXPECT_TRUE(e.BodyKinComputeState.vel.isZero(0.0));
  // With a = 0.3 this is -0.18 - 0.70 * cos(0.3), about -0.849 m.
  const double foot_z = kHipPitchZ - (kThigh + kShank) * std::cos(a);
  const Vector6d left_pos = (Vector6d() << 0, 0, 0, 0, kHipY, foot_z).finished();
  const Vector6d right_pos = (Vector6d() << 0, 0, 0, 0, -kHipY, foot_z).finished();
  EXPECT_TRUE((e.LlegState.pos - left_pos).isZero(1e-12)) << e.LlegState.pos.transpose();
  EXPECT_TRUE((e.RlegState.pos - right_pos).isZero(1e-12)) << e.RlegState.pos.transpose();
  // Knee turning: the foot swings about the knee, whose lever to the ankle is the shank.
  const Vector6d left_vel = (Vector6d() << 0, knee_rate, 0, -kShank * std::cos(a) * knee_rate, 0,
                             kShank * std::sin(a) * knee_rate)
                                .finished();
  // The expected linear velocity is about -0.167 m/s in x and 0.052 m/s in z. The foot is flat
  // here, so its own axes agree with the base's.
  EXPECT_TRUE((e.LlegState.vel - left_vel).isZero(1e-12)) << e.LlegState.vel.transpose();
  EXPECT_TRUE(e.RlegState.vel.isZero(1e-15));

  // With the ankle held at zero the foot is pitched by a: the same motion, seen in its frame.
  RobotData pitched = pose(-a, 2 * a, 0.0);
  (*pitched.velocities)(3) = knee_rate;
  e.estimate(pitched);
  // The pitches now sum to -a + 2a + 0 = a. The transpose takes the base-frame velocity into the
  // pitched foot frame; the ankle's position, and so its velocity in the base frame, is unchanged.
  const Eigen::Matrix3d foot_rotation = Eigen::AngleAxisd(a, Eigen::Vector3d::UnitY()).matrix();
  EXPECT_NEAR(e.LlegState.pos(1), a, 1e-12);
  EXPECT_TRUE(
      (e.LlegState.vel.tail<3>() - foot_rotation.transpose() * left_vel.tail<3>()).isZero(1e-12))
      << e.LlegState.vel.transpose();
}

TEST(KinObs, ContactWrenchComesFromTheJointTorquesAndItsChangePerCycle) {
  const auto model = testing::leg_model();
  Estimator e{model};
  const double a = 0.3;
  const double fz = 250.0;
  RobotData d = pose(-a, 2 * a, -a);
  // A vertical push fz on a foot straight below the hip loads only the knee, through the
  // shank's horizontal lever.
  pinocchio::Data data(*model);
  // The velocities are zero, so the nonlinear effects are gravity torques alone.
  const LegVector gravity = pinocchio::nonLinearEffects(*model, data, Eigen::VectorXd(*d.positions),
                                                        Eigen::VectorXd(*d.velocities));
  LegVector contact = LegVector::Zero();
  // Entries 3 and 9 are the left and right knee. The torque is 0.35 * sin(0.3) * 250, about 25.9 N
  // m; the other joints have no lever to a vertical force through the ankle.
  contact(3) = kShank * std::sin(a) * fz;
  contact(9) = kShank * std::sin(a) * fz;
  // The motors supply gravity's share less what the ground carries, and the estimator has to
  // recover fz from the difference.
  d.torques = gravity - contact;
  const Vector6d wrench = (Vector6d() << 0, 0, 0, 0, 0, fz).finished();

  e.estimate(d);
  EXPECT_TRUE((e.LlegState.tor - wrench).isZero(1e-9)) << e.LlegState.tor.transpose();
  EXPECT_TRUE((e.RlegState.tor - wrench).isZero(1e-9)) << e.RlegState.tor.transpose();
  EXPECT_TRUE((e.LlegState.dtau - wrench).isZero(1e-9));  // the first cycle starts from zero
  EXPECT_TRUE(e.BodyKinComputeState.contact_state[1]);    // both rose: the right foot wins

  // The same record again: the wrench must stay at fz while its change per cycle drops to zero.
  e.estimate(d);
  EXPECT_TRUE(e.LlegState.dtau.isZero(1e-9));
  EXPECT_TRUE((e.RlegState.tor - wrench).isZero(1e-9));
}

TEST(KinObs, NearSingularFootJacobianIsALogLineAtMostOnceASecond) {
  struct Case {
    const char* name;
    bool left_straight, right_straight;
    std::size_t lines;
  };
  // Each case runs two cycles; the second foot and the second cycle fall in the same second
  // as the first line, so they are held back.
  const Case cases[] = {
      {"both knees bent", false, false, 0},
      {"left leg straight", true, false, 1},
      {"both legs straight", true, true, 1},
  };
  for (const Case& c : cases) {
    // A new estimator for each case. The third case expects its own line right after the second
    // has logged one, so the one-second hold must not be shared between estimators.
    Estimator e{testing::leg_model()};
    RobotData d = pose(-0.3, 0.6, -0.3);
    // At zero angles the foot hangs straight below the hip and no joint can move it vertically, so
    // its Jacobian loses rank.
    if (c.left_straight) d.positions->head<6>().setZero();
    if (c.right_straight) d.positions->tail<6>().setZero();
    velmora_test::LogCapture log("WARNING", "%v");
    ::testing::internal::CaptureStdout();
    e.estimate(d);
    e.estimate(d);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name << ": console output";
    EXPECT_EQ(log.count(kWarning), c.lines) << c.name;
    // The number kept is the right foot's, whichever foot triggered the line.
    ASSERT_TRUE(e.cond_J) << c.name;
    // In the left-only case a line is logged, yet the kept number must still be under the limit,
    // because the right knee is bent.
    EXPECT_EQ(*e.cond_J > Estimator::kConditionLimit, c.right_straight) << c.name;
  }
}

TEST(Estimate, RefusesARecordWithAnAbsentField) {
  Estimator e{testing::leg_model()};
  const RobotData full = pose(-0.3, 0.6, -0.3);
  // Each pass clears one field of an otherwise complete record, so the throw can only come from
  // that field.
  for (int missing = 0; missing < 4; ++missing) {
    RobotData d = full;
    if (missing == 0) d.positions.reset();
    if (missing == 1) d.velocities.reset();
    if (missing == 2) d.torques.reset();
    if (missing == 3) d.imu.reset();
    EXPECT_THROW(e.estimate(d), std::invalid_argument) << missing;
  }
  // After four refusals nothing may have been stored, which requires the check to come before the
  // estimator keeps the record or computes from it.
  EXPECT_FALSE(e.robot_data);
  EXPECT_FALSE(e.BodyKinpos);
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1::state_estimator
