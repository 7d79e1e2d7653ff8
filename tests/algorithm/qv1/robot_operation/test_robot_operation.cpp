/*
 * Exercises two-arm robot motion: straight-line hand moves, single-arm moves, joint moves and the
 * speed plans beneath them. A fixture builds one robot and takes both hands' start poses from a
 * bent-arm configuration, so the Cartesian moves begin where the joint vector puts the hands.
 * Expected sample counts come from the robot's own plan methods, and reached poses from forward
 * kinematics of the last joint sample. The robot keeps its arm configuration, hand-task targets,
 * clock and sample limit between calls, so a test that loops over cases must set again whatever
 * the previous case changed.
 */
#include "velmora_qvx/algorithm/qv1/robot_operation/robot_operation.hpp"

#include <chrono>
#include <deque>
#include <functional>
#include <limits>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pinocchio/spatial/se3.hpp>

#include "algorithm/qv1/robot_operation/trajectory_checks.hpp"
#include "velmora_qvx/sdk/kinematics/differential_ik.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace velmora_qvx::algorithm::qv1::robot_operation {
namespace {

using namespace std::chrono_literals;
using ::testing::ThrowsMessage;

std::string urdf() {
  return velmora_robot_descriptions::find_robot_description("QV1T2").urdf_path.string();
}

// Both elbows bent: a posture from which the hands move freely in front of the torso.
Eigen::VectorXd bent_arms() {
  Eigen::VectorXd q = Eigen::VectorXd::Zero(14);
  // Entries 0 to 6 belong to the left arm and 7 to 13 to the right, so index 10 = 7 + 3 bends the
  // same joint on the other side.
  q[3] = -1.2;
  q[10] = -1.2;
  return q;
}

// Adds the offset in the axes the pose is expressed in, not the hand's own, and leaves the
// rotation alone.
Eigen::Matrix4d moved(const Eigen::Matrix4d& pose, double dx, double dy, double dz) {
  Eigen::Matrix4d m = pose;
  m.topRightCorner<3, 1>() += Eigen::Vector3d(dx, dy, dz);
  return m;
}

// Multiplying on the right turns the hand about its own z axis. The position stays put, so a pose
// that is only turned has zero line length.
Eigen::Matrix4d turned(const Eigen::Matrix4d& pose, double angle) {
  Eigen::Matrix4d m = pose;
  m.topLeftCorner<3, 3>() =
      m.topLeftCorner<3, 3>() * Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()).matrix();
  return m;
}

// Compares positions only; a test that cares about orientation must check the rotation block
// itself.
double distance(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  return (a.topRightCorner<3, 1>() - b.topRightCorner<3, 1>()).norm();
}

// Gives the pose the hand task was told to reach, not the one the joints achieve. That is why
// tests compare it within 1e-9 or tighter but allow millimetres for poses computed from joints.
Eigen::Matrix4d target_of(sdk::ik::RelativeFrameTask& task) {
  return task.target().value().toHomogeneousMatrix();
}

// Reads a scripted duration for every IK step: each step reads the clock twice.
class ScriptedClock : public sdk::SteadyClock {
 public:
  explicit ScriptedClock(std::deque<std::chrono::nanoseconds> step_durations)
      : durations_(std::move(step_durations)) {}
  std::chrono::nanoseconds now() const override {
    // Time advances only on every second read. With durations of 1 ms and 1000 ms, four reads
    // return 0, 1, 1 and 1001 ms, so the two steps measure 1 and 1000 ms. Once the script runs
    // out, further steps take no time.
    if (reading_end_) {
      now_ += durations_.empty() ? 0ns : durations_.front();
      if (!durations_.empty()) durations_.pop_front();
    }
    reading_end_ = !reading_end_;
    return now_;
  }
  // Returns at once and leaves the scripted time alone, so no test really waits.
  void sleep_until(std::chrono::nanoseconds) override {}
  std::chrono::nanoseconds start_time() const override { return 0ns; }

 private:
  // The state is mutable because now() is const in the interface, yet each read must move the
  // script on.
  mutable std::deque<std::chrono::nanoseconds> durations_;
  mutable std::chrono::nanoseconds now_{0};
  mutable bool reading_end_ = false;
};

// GoogleTest builds a new fixture for every test, so a clock, limit or configuration set in one
// test cannot reach another.
class RobotOperationTest : public ::testing::Test {
 protected:
  RobotOperationTest() : robot("T2", urdf(), 100) {
    std::tie(start_l, start_r) = robot.forward_kinematics(bent_arms());
  }
  RobotOperation robot;
  Eigen::Matrix4d start_l, start_r;
};

TEST_F(RobotOperationTest, MoveLineEndsWithBothHandsAtTheirEndPoses) {
  const Eigen::Matrix4d end_l = turned(moved(start_l, 0.05, 0.03, 0.04), 0.3);
  const Eigen::Matrix4d end_r = moved(start_r, 0.04, -0.02, 0.06);
  // A jerk limit of 0 for the left arm selects the trapezoidal plan, and 2.0 for the right arm the
  // jerk-limited one, so a single move covers both kinds.
  const auto result = robot.MoveLine(start_l, end_l, 0, 0, 0.1, 0.5, 0, start_r, end_r, 0, 0, 0.1,
                                     0.5, 2.0, bent_arms(), 0.01);
  ASSERT_FALSE(result.is_error());
  // The fourth homogeneous entries cancel (1 - 1), so the norm of column 3 is the line length:
  // sqrt(0.05² + 0.03² + 0.04²), about 0.071 here and about 0.075 for the right hand.
  const auto plan_l = robot.TMotionPlan((end_l - start_l).col(3).norm(), 0, 0, 0.1, 0.5, 0.01);
  const auto plan_r = robot.SMotionPlan((end_r - start_r).col(3).norm(), 0, 0, 0.1, 0.5, 2.0, 0.01);
  ASSERT_EQ(result.joints.size(), std::max(plan_l.size(), plan_r.first.size()));
  EXPECT_EQ(robot.arm_q(), result.joints.back());
  const auto [left, right] = robot.forward_kinematics(result.joints.back());
  EXPECT_LT(distance(left, end_l), 2e-3);
  EXPECT_LT(distance(right, end_r), 2e-3);
  // For small errors this norm is about 1.4 times the angle, so 2e-2 allows roughly 0.014 rad of
  // the 0.3 rad turn.
  EXPECT_LT((left.topLeftCorner<3, 3>() - end_l.topLeftCorner<3, 3>()).norm(), 2e-2);
  // The arm with the shorter plan waits at its end pose (fraction 1) while the other finishes.
  ASSERT_NE(plan_l.size(), plan_r.first.size());
  const bool left_shorter = plan_l.size() < plan_r.first.size();
  const Eigen::Matrix4d waiting =
      target_of(left_shorter ? robot.left_hand_task() : robot.right_hand_task());
  EXPECT_TRUE(waiting.isApprox(left_shorter ? end_l : end_r, 1e-12));
}

TEST_F(RobotOperationTest, AStillArmHoldsItsStartPoseEvenWhenItsEndPoseIsTurned) {
  for (const bool left_still : {true, false}) {
    SCOPED_TRACE(left_still ? "left still" : "right still");
    // One arm gets a pure turn of 0.5 rad and the other a 5 cm shift; the second pass swaps them.
    // With no displacement the turn is not carried out.
    const Eigen::Matrix4d end_l = left_still ? turned(start_l, 0.5) : moved(start_l, 0.05, 0, 0);
    const Eigen::Matrix4d end_r = left_still ? moved(start_r, 0, 0, 0.05) : turned(start_r, 0.5);
    const auto result = robot.MoveLine(start_l, end_l, 0, 0, 0.1, 0.5, 0, start_r, end_r, 0, 0, 0.1,
                                       0.5, 0, bent_arms(), 0.01);
    ASSERT_FALSE(result.is_error());
    // Only the moving arm has a plan, so its length alone fixes the number of samples.
    const double arc_length =
        left_still ? (end_r - start_r).col(3).norm() : (end_l - start_l).col(3).norm();
    EXPECT_EQ(result.joints.size(), robot.TMotionPlan(arc_length, 0, 0, 0.1, 0.5, 0.01).size());
    auto& still = left_still ? robot.left_hand_task() : robot.right_hand_task();
    EXPECT_TRUE(target_of(still).isApprox(left_still ? start_l : start_r, 1e-9));
  }
}

TEST_F(RobotOperationTest, MoveLineWithNoDisplacementPrintsAndLeavesTheModelAtTheStart) {
  ::testing::internal::CaptureStdout();
  // The left end pose differs by a turn of 0.4 rad, which still counts as the same point because
  // only positions are compared.
  const auto result = robot.MoveLine(start_l, turned(start_l, 0.4), 0, 0, 0.1, 0.5, 0, start_r,
                                     start_r, 0, 0, 0.1, 0.5, 0, bent_arms(), 0.01);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Start and end points are the same for both arms.\n");
  EXPECT_FALSE(result.is_error());
  EXPECT_TRUE(result.joints.empty());
  // Although no sample is produced, the move has already put the model at the given joint
  // configuration.
  EXPECT_EQ(robot.arm_q(), bent_arms());
}

TEST_F(RobotOperationTest, AStepLongerThanTheBoundMakesTheMoveAnError) {
  const Eigen::Matrix4d end_l = moved(start_l, 0.02, 0, 0);
  const Eigen::Matrix4d end_r = moved(start_r, 0.02, 0, 0);
  // Both hands travel 2 cm under equal limits, so this one plan gives the number of IK steps the
  // clock must script.
  const std::size_t samples = robot.TMotionPlan(0.02, 0, 0, 0.1, 0.5, 0.01).size();
  struct Case {
    const char* name;
    std::chrono::nanoseconds duration;
    std::size_t at_sample;
    bool error;
  };
  // The bound itself is allowed: 1000 ms passes and one nanosecond more fails.
  for (const auto& c : {Case{"exactly the bound", 1000ms, 0, false},
                        Case{"over the bound at the first sample", 1000ms + 1ns, 0, true},
                        Case{"over the bound at the last sample", 1001ms, samples - 1, true}}) {
    SCOPED_TRACE(c.name);
    std::deque<std::chrono::nanoseconds> durations(samples, 1ms);
    durations[c.at_sample] = c.duration;
    // Each case needs a new clock, since the previous move has used up its script.
    robot.set_clock(std::make_shared<ScriptedClock>(durations));
    const auto result = robot.MoveLine(start_l, end_l, 0, 0, 0.1, 0.5, 0, start_r, end_r, 0, 0, 0.1,
                                       0.5, 0, bent_arms(), 0.01);
    EXPECT_EQ(result.is_error(), c.error);
    // An error discards the whole move: even when only the last step is too long, none of the
    // earlier samples are returned.
    EXPECT_EQ(result.joints.size(), c.error ? 0u : samples);
  }
}

TEST_F(RobotOperationTest, SingleArmMovesHoldTheOtherHandWhereTheModelHadIt) {
  // The model's arms are elsewhere than q_now says: the held hand keeps the model's pose.
  Eigen::VectorXd model_q = bent_arms();
  // Index 8 lies in the right arm, so the model's right hand is away from start_r. The pass that
  // moves the left arm therefore shows whether the held pose comes from the model or from the
  // start poses.
  model_q[8] = 0.2;
  for (const bool left_moves : {true, false}) {
    SCOPED_TRACE(left_moves ? "left moves" : "right moves");
    // The move of the previous pass changed the model, so it is put back before the held poses are
    // computed.
    robot.resetq(model_q);
    const auto [held_l, held_r] = robot.forward_kinematics(model_q);
    const Eigen::Matrix4d start = left_moves ? start_l : start_r;
    const Eigen::Matrix4d end = moved(start, 0.03, 0.0, 0.03);
    // A single-arm move takes only its own seven joints: 0 to 6 for the left, 7 to 13 for the
    // right.
    const Eigen::VectorXd q_now = bent_arms().segment(left_moves ? 0 : 7, 7);
    const auto result = left_moves
                            ? robot.LeftArmMoveLine(start, end, 0, 0, 0.1, 0.5, 1.0, q_now, 0.01)
                            : robot.RightArmMoveLine(start, end, 0, 0, 0.1, 0.5, 1.0, q_now, 0.01);
    ASSERT_FALSE(result.is_error());
    EXPECT_EQ(
        result.joints.size(),
        robot.SMotionPlan((end - start).col(3).norm(), 0, 0, 0.1, 0.5, 1.0, 0.01).first.size());
    auto& held_task = left_moves ? robot.right_hand_task() : robot.left_hand_task();
    EXPECT_TRUE(target_of(held_task).isApprox(left_moves ? held_r : held_l, 1e-9));
    const auto [left, right] = robot.forward_kinematics(result.joints.back());
    const Eigen::Matrix4d& moving_pose = left_moves ? left : right;
    const Eigen::Matrix4d& held_pose = left_moves ? right : left;
    EXPECT_LT(distance(moving_pose, end), 3e-3);
    EXPECT_LT(distance(held_pose, (left_moves ? held_r : held_l)), 1e-3);
  }
}

TEST_F(RobotOperationTest, AZeroLengthSingleArmMoveSetsTheStartConfigurationOnly) {
  robot.resetq(bent_arms());
  // These angles deliberately do not belong to start_l, so finding them in the model afterwards
  // proves they were copied from q_now and not solved for.
  const Eigen::VectorXd q_now = Eigen::VectorXd::Constant(7, 0.1);
  const auto result =
      robot.LeftArmMoveLine(start_l, turned(start_l, 0.3), 0, 0, 0.1, 0.5, 0, q_now, 0.01);
  EXPECT_TRUE(result.joints.empty());
  EXPECT_FALSE(result.is_error());
  EXPECT_EQ(robot.arm_q().head(7), q_now);
  EXPECT_EQ(robot.arm_q().tail(7), bent_arms().tail(7));
  // A single-arm move refuses a configuration of all fourteen joints.
  EXPECT_THROW(robot.RightArmMoveLine(start_r, moved(start_r, 0.1, 0, 0), 0, 0, 0.1, 0.5, 0,
                                      Eigen::VectorXd::Zero(14), 0.01),
               std::invalid_argument);
}

TEST_F(RobotOperationTest, JointMovesKeepTheirLimitsAndStopOnePeriodShort) {
  const std::vector<double> zeros(14, 0.0), v_max(14, 0.5), a_max(14, 2.5), j_max(14, 5.0);
  std::vector<double> target(14, 0.0);
  target[3] = -1.57;
  target[10] = -1.57;
  const double period = 0.01;
  const auto [positions, velocities] =
      robot.MoveJoints(zeros, zeros, zeros, target, zeros, zeros, v_max, a_max, j_max, period);
  ASSERT_EQ(positions.size(), velocities.size());
  ASSERT_GT(positions.size(), 100u);
  // The first sample is already one step into the motion; the start state is not listed.
  EXPECT_NE(positions.front(), zeros);
  for (std::size_t j = 0; j < 14; ++j) {
    // The final state is not listed either. At no more than 0.5 rad/s, the one missing period of
    // 0.01 s leaves each joint at most 0.005 rad from its target.
    EXPECT_NEAR(positions.back()[j], target[j], v_max[j] * period);
  }
  testing::expect_within_limits(velocities, zeros, v_max, a_max, j_max, period);
  EXPECT_EQ(robot.arm_q(), Eigen::VectorXd::Zero(14)) << "joint moves touch no kinematic state";

  const std::vector<double> z7(7, 0.0), l7(7, 1.0);
  std::vector<double> t7(7, 0.3);
  // Equal inputs must give equal lists, so the joint plan does not depend on which arm it is for.
  EXPECT_EQ(robot.LeftArmMoveJoints(z7, z7, z7, t7, z7, z7, l7, l7, l7, period),
            robot.RightArmMoveJoints(z7, z7, z7, t7, z7, z7, l7, l7, l7, period));
  // A target equal to the start gives empty lists.
  EXPECT_TRUE(robot.LeftArmMoveJoints(z7, z7, z7, z7, z7, z7, l7, l7, l7, period).first.empty());
  // Refused in the first cycle (target speed above the limit): two empty lists, no error.
  std::vector<double> fast(7, 2.0);
  EXPECT_TRUE(robot.LeftArmMoveJoints(z7, z7, z7, t7, fast, z7, l7, l7, l7, period).first.empty());
  EXPECT_THROW(robot.MoveJoints(z7, z7, z7, t7, z7, z7, l7, l7, l7, period), std::invalid_argument);
}

// The robot's own jerk-limited plans and joint moves are bounded exactly, and a runaway one (a
// slow speed over a short period) is refused with the bound's text.
TEST_F(RobotOperationTest, PlansAndJointMovesAreBoundedExactly) {
  const auto s_plan = [&](double v_max, double period) {
    return robot.SMotionPlan(0.4, 0, 0, v_max, 1.0, 3.0, period).first.size();
  };
  const std::vector<double> z7(7, 0.0), l7(7, 1.0), t7(7, 0.3);
  const auto joint_move = [&](double v_max, double period) {
    return robot
        .LeftArmMoveJoints(z7, z7, z7, t7, z7, z7, std::vector<double>(7, v_max), l7, l7, period)
        .first.size();
  };
  const struct {
    const char* what;
    std::function<std::size_t(double, double)> samples;
    std::string text;  // before the bound
  } cases[] = {{"plan", s_plan, "A plan holds more than "},
               {"joint move", joint_move, "A joint move holds more than "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The unrestricted count serves as the exact limit below: n samples must pass with a limit of
    // n and throw with n - 1.
    const std::size_t n = c.samples(0.2, 0.01);
    ASSERT_GT(n, 10u);
    robot.limits.max_samples = n;
    EXPECT_EQ(c.samples(0.2, 0.01), n);
    robot.limits.max_samples = n - 1;
    EXPECT_THAT([&] { c.samples(0.2, 0.01); },
                ThrowsMessage<PlanTooLong>(c.text + std::to_string(n - 1) + " samples."));
    // At a speed of 1e-4 the 0.4 m plan lasts about 4000 s and the 0.3 rad joint move about 3000
    // s. In 1 ms samples that is about 4 and 3 million, both over this limit.
    robot.limits.max_samples = 1'000'000;
    // Three thousand seconds of millisecond samples.
    EXPECT_THAT([&] { c.samples(1e-4, 0.001); },
                ThrowsMessage<PlanTooLong>(c.text + "1000000 samples."));
  }
}

// The robot's jerk-limited plan is the module's: limits ruckig cannot plan a 2 cm line with
// throw TrajectoryError there too, instead of a plan that ends short of the line (with no value
// at all for a jerk limit of the largest double), which the straight-line moves would follow.
TEST_F(RobotOperationTest, SMotionPlanThrowsWhereRuckigCannotPlan) {
  const struct {
    double v_max, a_max, j_max;
  } refused[] = {{5, 10, std::numeric_limits<double>::max()}, {1e20, 1e20, 1e20}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.j_max);
    EXPECT_THROW(robot.SMotionPlan(0.02, 0, 0, c.v_max, c.a_max, c.j_max, 0.005), TrajectoryError);
    // A plan that fails leaves the move as an exception, unlike an overlong IK step, which is
    // reported through is_error().
    EXPECT_THROW(robot.LeftArmMoveLine(start_l, moved(start_l, 0.02, 0, 0), 0, 0, c.v_max, c.a_max,
                                       c.j_max, bent_arms().head(7), 0.005),
                 TrajectoryError);
  }
}

TEST_F(RobotOperationTest, PlanMethodsMatchTheModuleForms) {
  const auto [lamda, allvel] = robot.SMotionPlan(0.4, 0, 0, 0.2, 1.0, 3.0, 0.01);
  ASSERT_EQ(lamda.size(), allvel.size());
  // The comparison is exact, so the method must do the same arithmetic as the free function, whose
  // result holds only the first of the two lists.
  EXPECT_EQ(lamda, make_motion_plan(0.4, 0, 0, 0.2, 1.0, 3.0, 0.01));
  const auto empty = robot.SMotionPlan(0.0, 0, 0, 0.2, 1.0, 3.0, 0.01);
  EXPECT_TRUE(empty.first.empty() && empty.second.empty());
  // The free function chooses the plan by its jerk argument: 0 gives the trapezoidal one.
  EXPECT_EQ(robot.TMotionPlan(1.0, 0, 0, 0.5, 1.0, 0.1),
            make_motion_plan(1.0, 0, 0, 0.5, 1.0, 0, 0.1));
  // Both quaternions have unit length (0.36 + 0.64 = 1).
  const Eigen::Vector4d q1(0, 0, 0, 1), q2(0, 0.6, 0, 0.8);
  EXPECT_EQ(robot.slerp(q1, q2, 0.25), slerp(q1, q2, 0.25));
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1::robot_operation
