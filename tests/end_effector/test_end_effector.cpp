/*
 * Exercises two end effector models built from the same robot description, and the target
 * generator of the demo. The tests set arm values with resetq, read hand poses through forward
 * kinematics and feed those poses back as inverse kinematics targets, so each direction checks the
 * other. The first model takes the arm values as an argument to forward kinematics, while the
 * second reads its stored configuration. Each test builds its own models, because resetq and
 * inverse kinematics change them.
 */
#include <cmath>
#include <numbers>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmora_qvx/end_effector/end_effector_demo.hpp"
#include "velmora_qvx/end_effector/qv1/zd_end_effector_qv1.hpp"
#include "velmora_qvx/end_effector/qv2/zd_end_effector_qv2.hpp"
#include "velmora_qvx/sdk/core/key_error.hpp"
#include "velmora_qvx/sdk/kinematics/differential_ik.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace velmora_qvx::end_effector {
namespace {

using qv1::EndEffectorQV1;
using qv2::EndEffectorQV2;

std::string urdf() {
  return velmora_robot_descriptions::find_robot_description("QV1T2").urdf_path.string();
}

// The first seven values belong to the left arm and the last seven to the right, none of them
// zero, so a swap or an offset would show.
Eigen::VectorXd arm_sample() {
  Eigen::VectorXd q(14);
  q << 0.1, 0.2, -0.1, -1.0, 0.2, 0.1, -0.1, -0.2, -0.2, 0.1, -1.2, -0.1, 0.05, 0.1;
  return q;
}

TEST(EndEffectorQV1, BuildsTheModelWithTheHandFramesAndTheStepLength) {
  EndEffectorQV1 model("T2", urdf(), 50);
  const auto names = model.frame_names();
  ASSERT_GE(names.size(), 2u);
  // The hand frames are expected at the end of the list, left before right, and left_ee_frame must
  // be the index of the first of the two.
  EXPECT_EQ(names[names.size() - 2], "left_ee_frame");
  EXPECT_EQ(names.back(), "right_ee_frame");
  EXPECT_EQ(model.left_ee_frame, static_cast<int>(names.size()) - 2);
  EXPECT_EQ(model.solver, "quadprog");
  // The step is the inverse of the rate, 1 / 50 = 0.02 s.
  EXPECT_DOUBLE_EQ(model.dt, 0.02);
  EXPECT_DOUBLE_EQ(EndEffectorQV1("T2", urdf(), 100).dt, 0.01);
  EXPECT_EQ(model.q().size(), 39);
  EXPECT_EQ(model.package_dir().filename(), "meshes");
  EXPECT_THROW(EndEffectorQV1("T2", "/nonexistent/robot.urdf", 50), std::exception);
}

TEST(EndEffectorQV1, ResetqWritesTheStandardConfiguration) {
  EndEffectorQV1 model("T2", urdf(), 50);
  model.resetq(arm_sample());
  Eigen::VectorXd expected = Eigen::VectorXd::Zero(39);
  // Apart from this entry and the 14 arm values at 13 to 26, the configuration must be zero,
  // whatever it held before.
  expected[6] = 1.0;
  expected.segment(13, 14) = arm_sample();
  EXPECT_EQ(model.q(), expected);
  EXPECT_THROW(model.resetq(Eigen::VectorXd::Zero(7)), std::invalid_argument);
  // A vector of the wrong length must be refused before anything is written.
  EXPECT_EQ(model.q(), expected);
}

TEST(EndEffectorQV1, GetTransformChecksTheSourceFrameFirst) {
  EndEffectorQV1 model("T2", urdf(), 50);
  EXPECT_TRUE(model.get_transform("link_torso", "link_torso").isIdentity(1e-12));
  // Both names are unknown here, and the error must name the second argument, which shows that it
  // is looked up first.
  EXPECT_THAT([&] { model.get_transform("nowhere", "elsewhere"); },
              ::testing::ThrowsMessage<sdk::KeyError>("Frame elsewhere not found in the robot."));
  EXPECT_THAT([&] { model.get_transform("nowhere", "link_torso"); },
              ::testing::ThrowsMessage<sdk::KeyError>("Frame nowhere not found in the robot."));
}

TEST(EndEffectorQV1, ForwardKinematicsIsStatelessAndSharesTheTargetsConvention) {
  EndEffectorQV1 model("T2", urdf(), 50);
  const auto [left, right] = model.forward_kinematics(arm_sample());
  // Different stored arm values must not affect the next result, and must still be there after it.
  model.resetq(Eigen::VectorXd::Constant(14, 0.05));
  const auto again = model.forward_kinematics(arm_sample());
  EXPECT_TRUE(again.first.isApprox(left, 1e-12));
  EXPECT_TRUE(again.second.isApprox(right, 1e-12));
  EXPECT_EQ(model.arm_q(), Eigen::VectorXd::Constant(14, 0.05)) << "arm values put back";

  // Poses that forward kinematics reports, given back as targets, are already met.
  model.resetq(arm_sample());
  // The targets equal the current poses, so the step has no error to correct and the arms must
  // stay where they are.
  const Eigen::VectorXd after = model.inverse_kinematics(left, right);
  EXPECT_LT((after - arm_sample()).norm(), 1e-9);
}

TEST(EndEffectorQV1, OnlyTheGivenTargetsTakePartAndRepeatedStepsReachThem) {
  EndEffectorQV1 model("T2", urdf(), 50);
  const auto [left, right] = model.forward_kinematics(arm_sample());
  // Starting from zero puts the arms away from both targets, so that there is a distance to cover.
  model.resetq(Eigen::VectorXd::Zero(14));
  // A target left as nullopt keeps that hand's task out of the step, so the right task must end up
  // with no target.
  model.inverse_kinematics(left, std::nullopt);
  EXPECT_TRUE(model.left_hand_task().target().has_value());
  EXPECT_FALSE(model.right_hand_task().target().has_value());
  // Only the left arm moved (the waist is not part of the arm vector).
  EXPECT_TRUE(model.arm_q().tail(7).isZero(1e-12));
  EXPECT_FALSE(model.arm_q().head(7).isZero(1e-6));

  // With no target both tasks take part, each with its last target: the right one has none.
  EXPECT_THROW(model.inverse_kinematics(), std::exception);

  // Each call advances the stored configuration by one step of 0.02 s, so 200 calls give the arms
  // 4 s to converge.
  for (int i = 0; i < 200; ++i) model.inverse_kinematics(left, right);
  const auto [l_now, r_now] = model.forward_kinematics(model.arm_q());
  // Only the translation column is compared here, not the orientation.
  EXPECT_LT((l_now.topRightCorner<3, 1>() - left.topRightCorner<3, 1>()).norm(), 1e-3);
  EXPECT_LT((r_now.topRightCorner<3, 1>() - right.topRightCorner<3, 1>()).norm(), 1e-3);
}

TEST(EndEffectorQV2, ForwardKinematicsReadsTheCurrentConfiguration) {
  EndEffectorQV1 qv1("T2", urdf(), 50);
  EndEffectorQV2 qv2("T2", urdf(), 50);
  const auto at_neutral = qv2.forward_kinematics();
  // A newly built model must stand with its arms at zero, so the first model evaluated at zero
  // serves as reference.
  EXPECT_TRUE(at_neutral.first.isApprox(qv1.forward_kinematics(Eigen::VectorXd::Zero(14)).first));
  qv2.resetq(arm_sample());
  const Eigen::VectorXd before = qv2.q();
  const auto poses = qv2.forward_kinematics();
  const auto expected = qv1.forward_kinematics(arm_sample());
  EXPECT_TRUE(poses.first.isApprox(expected.first, 1e-12));
  EXPECT_TRUE(poses.second.isApprox(expected.second, 1e-12));
  // Reading the poses must leave the configuration exactly as it was.
  EXPECT_EQ(qv2.q(), before);
}

TEST(EndEffectorDemo, TargetsCircleInStepWithTheirSwing) {
  const auto [left0, right0] = demo_targets(0.0);
  // The rotation is about y and starts at -90 degrees, so this entry is the cosine as rounded in
  // double precision, not an exact zero.
  EXPECT_DOUBLE_EQ(left0(0, 0), 6.123233995736766e-17);
  EXPECT_EQ(left0(0, 2), -1.0);
  // The hand starts 0.1 to the side of its circle's centre, and 0.2 + 0.1 in doubles gives this
  // last digit.
  EXPECT_EQ(left0.col(3), Eigen::Vector4d(0.3, 0.30000000000000004, 0.2, 1.0));
  EXPECT_TRUE(right0.col(3).isApprox(Eigen::Vector4d(0.3, -0.1, 0.2, 1.0), 1e-15));
  const double t = std::numbers::pi / 4;
  const auto [left, right] = demo_targets(t);
  // The swing has moved from -90 to -80 degrees. Meanwhile the left hand has gone a quarter turn
  // around (0.3, 0.2, 0.2), from y = 0.3 to z = 0.3.
  EXPECT_NEAR(std::atan2(left(0, 2), left(0, 0)), -1.3962634015954636, 1e-12);
  EXPECT_TRUE(left.col(3).isApprox(Eigen::Vector4d(0.3, 0.2, 0.3, 1.0), 1e-12));
  EXPECT_TRUE(right.col(3).isApprox(Eigen::Vector4d(0.3, -0.2, 0.3, 1.0), 1e-12));
  EXPECT_EQ(Eigen::Matrix3d(left.topLeftCorner<3, 3>()),
            Eigen::Matrix3d(right.topLeftCorner<3, 3>()));
  EXPECT_EQ(left.row(3), Eigen::RowVector4d(0, 0, 0, 1));
}

}  // namespace
}  // namespace velmora_qvx::end_effector
