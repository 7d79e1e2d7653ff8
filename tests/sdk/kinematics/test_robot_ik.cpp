/*
 * Tests the inverse kinematics of Robot against its own forward kinematics: random joint positions
 * within the limits are turned into poses, which are therefore reachable, and solving for those
 * poses must lead back to them. A solve runs either as one call that returns the whole path, or
 * step by step through an IKContext that has its own configuration. Both ways use the targets
 * stored in the robot's tasks, so a target set by one is seen by the other. Joint vectors are in
 * robot order with 32 entries, while the model's limits and the robot's own configuration use the
 * model's order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <thread>

#include <pinocchio/multibody/model.hpp>
#include <pinocchio/spatial.hpp>

#include "kinematics_fixtures.hpp"
#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/sdk/kinematics/differential_ik.hpp"
#include "velmora_qvx/sdk/kinematics/robot.hpp"

namespace velmora_qvx::sdk {
namespace {

using testing::kQv1JointNames;
using testing::LogCapture;
using testing::qv1_config;

// Robot-order joints of the upper body that the arm and head chains use.
const std::vector<int> kUpperBody = {12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                     22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// A robot-order vector whose upper-body joints lie at random within `spread` of their range.
Eigen::VectorXd random_pose(const Robot& robot, unsigned seed, double spread = 0.5) {
  // The seed fixes the sequence, so a failing case can be repeated from the seed in its trace.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Joints outside kUpperBody stay at zero.
  Eigen::VectorXd q = Eigen::VectorXd::Zero(32);
  const auto& model = robot.model();
  for (const int i : kUpperBody) {
    // The index i is in robot order but the limits are in model order, so the joint is looked up
    // by name.
    const int idx = robot.get_idx_q_from_name(kQv1JointNames[i]);
    const double lo = model.lowerPositionLimit[idx];
    const double hi = model.upperPositionLimit[idx];
    // The middle of the range plus a random share of half its width. With limits -1 and 3 and the
    // default spread of 0.5 the middle is 1 and the offset at most 0.5 * 0.5 * 4 = 1, so the joint
    // lies between 0 and 2, well away from both limits.
    q[i] = 0.5 * (lo + hi) + spread * 0.5 * (hi - lo) * u(rng);
  }
  return q;
}

// Distance between the translation columns; the rotations play no part.
double position_error(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  return (a.block<3, 1>(0, 3) - b.block<3, 1>(0, 3)).norm();
}

// The transpose of a rotation is its inverse, so the product is the rotation that leads from a to
// b, and its angle in radians is zero when they agree.
double rotation_error(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b) {
  return Eigen::AngleAxisd(Eigen::Matrix3d(a.block<3, 3>(0, 0).transpose() * b.block<3, 3>(0, 0)))
      .angle();
}

// GoogleTest builds a new fixture for each test, so task targets and configuration changes do not
// carry over between tests, though they do persist within one.
class RobotIk : public ::testing::Test {
 protected:
  Robot robot{qv1_config()};
};

TEST_F(RobotIk, ReachesReachableTargetsOfOneArmBothArmsAndTheHead) {
  EXPECT_EQ(robot.solver(), "quadprog");
  EXPECT_EQ(robot.task_names(),
            (std::vector<std::string>{"left_arm", "right_arm", "head", "posture"}));
  struct Case {
    std::vector<std::string> chains;
  };
  const Case cases[] = {{{"left_arm"}}, {{"right_arm"}}, {{"left_arm", "right_arm"}}, {{"head"}}};
  for (const auto& c : cases) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
      SCOPED_TRACE(c.chains[0] + std::to_string(c.chains.size()) + " seed " + std::to_string(seed));
      // The goal is used only to make the target poses. The solver is not given it and may end at
      // other joint values, which is why poses are compared below and not joints.
      const Eigen::VectorXd goal = random_pose(robot, seed);
      const auto poses = robot.forward_kinematics(c.chains, goal);
      std::vector<std::optional<PoseTarget>> targets;
      for (const auto& pose : poses) targets.push_back(PoseTarget::matrix(pose));
      const auto result = robot.inverse_kinematics(c.chains, targets, 0.01, 2000, 1e-6);
      ASSERT_TRUE(result.converged) << "error " << result.error;
      // The last path entry is the solution. It is in robot order, so it can go straight back into
      // forward_kinematics.
      const auto reached = robot.forward_kinematics(c.chains, result.path.back());
      for (std::size_t i = 0; i < poses.size(); ++i) {
        // For the head only the rotation has to match; its position is left out of the comparison.
        if (c.chains[i] != "head") {
          EXPECT_LT(position_error(reached[i], poses[i]), 1e-5);
        }
        // The bound is ten times the 1e-6 handed to the solver, which leaves room for the error
        // being measured in another way.
        EXPECT_LT(rotation_error(reached[i], poses[i]), 1e-5);
      }
      // The solve never moves the robot's own configuration.
      EXPECT_EQ(robot.configuration().q(), robot.q0());
    }
  }
}

TEST_F(RobotIk, UnreachableTargetsEndWithoutConvergenceAndSayHowFarOff) {
  LogCapture log;
  Eigen::Matrix<double, 7, 1> far;
  // Position first, then the quaternion with its scalar part last, here the identity. Two metres
  // ahead is beyond the reach of the arm.
  far << 2.0, 0.2, 0.0, 0, 0, 0, 1;
  const auto result = robot.inverse_kinematics({"left_arm"}, {PoseTarget::xyzquat(far)}, 0.01, 200);
  EXPECT_FALSE(result.converged);
  // The path gets one entry per iteration whether or not the solve converges, so using up the
  // limit of 200 gives 200 entries.
  EXPECT_EQ(result.path.size(), 200u);
  EXPECT_GT(result.error, 0.5);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0], "WARNING Failed to converge after 200 iterations. Error: " +
                                base::float_repr(result.error));
  // The path stays within the joint limits all the way.
  const auto& model = robot.model();
  for (const auto& q : result.path) {
    // Path entries are in robot order and must be converted before they can be compared with the
    // model's limits. The 1e-12 below allows for rounding only.
    const Eigen::VectorXd q_pin = robot.q_real2pin(q);
    EXPECT_TRUE((q_pin.array() >= model.lowerPositionLimit.array() - 1e-12).all());
    EXPECT_TRUE((q_pin.array() <= model.upperPositionLimit.array() + 1e-12).all());
  }

  LogCapture none;
  // With no iterations allowed no error is ever measured, so it is reported as infinity and the
  // path is empty. A caller must not take path.back() without checking for this. The absent target
  // leaves the far one from the solve above in place.
  const auto empty = robot.inverse_kinematics({"left_arm"}, {std::nullopt}, 0.01, 0);
  EXPECT_TRUE(empty.path.empty());
  EXPECT_FALSE(empty.converged);
  EXPECT_EQ(
      none.lines(),
      (std::vector<std::string>{"WARNING Failed to converge after 0 iterations. Error: inf"}));

  LogCapture timed;
  // A time budget of zero still lets one iteration through, so the path has one entry although
  // 10000 were allowed. Running out of time is warned about just like running out of iterations.
  const auto cut = robot.inverse_kinematics({"left_arm"}, {PoseTarget::xyzquat(far)}, 0.01, 10000,
                                            1e-8, std::chrono::nanoseconds(0));
  EXPECT_EQ(cut.path.size(), 1u);
  EXPECT_FALSE(cut.converged);
  EXPECT_EQ(timed.lines().size(), 1u);
}

TEST_F(RobotIk, ATargetAlreadyMetTakesOneIteration) {
  LogCapture log;
  // Without a joint vector the poses are those of the robot's current configuration, where a solve
  // also starts.
  const auto here = robot.forward_kinematics({"left_arm", "right_arm"});
  const auto result = robot.inverse_kinematics(
      {"left_arm", "right_arm"}, {PoseTarget::matrix(here[0]), PoseTarget::matrix(here[1])});
  // Even a target that is already met costs one iteration, so a converged result has a last path
  // entry to read.
  EXPECT_EQ(result.path.size(), 1u);
  EXPECT_TRUE(result.converged);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(result.path[0].size(), 32);
}

TEST_F(RobotIk, TargetsAreCheckedBeforeTheyDriveAnArm) {
  struct Case {
    std::vector<std::size_t> shape;
    const char* message;
  };
  // The number of values is not enough: (7, 1) holds seven, as a position with a quaternion does,
  // and is still refused. The messages write shapes as Python tuples, hence the comma in (6,).
  const Case bad_shapes[] = {{{7, 1}, "Invalid target shape: (7, 1)"},
                             {{1, 7}, "Invalid target shape: (1, 7)"},
                             {{6}, "Invalid target shape: (6,)"},
                             {{3, 4}, "Invalid target shape: (3, 4)"}};
  for (const auto& c : bad_shapes) {
    std::size_t count = 1;
    // The data gets as many values as the shape calls for, 12 for (3, 4), so that the shape alone
    // is at fault.
    for (auto n : c.shape) count *= n;
    try {
      robot.set_task_targets({"left_arm"}, {PoseTarget{c.shape, std::vector<double>(count)}});
      ADD_FAILURE() << c.message;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A quaternion of any length is a direction; the last row of a matrix is not read.
  Eigen::Matrix<double, 7, 1> scaled;
  scaled << 0.1, 0.2, 0.3, 0.0, 0.0, 0.0, 2.0;
  robot.set_task_targets({"left_arm"}, {PoseTarget::xyzquat(scaled)});
  // The reference is to the robot's own task, so it shows each later change of the target without
  // being fetched again.
  const auto& hand = static_cast<const ik::RelativeFrameTask&>(robot.task("left_arm"));
  EXPECT_TRUE(hand.target()->rotation().isIdentity(1e-15));
  Eigen::Matrix4d odd = Eigen::Matrix4d::Identity();
  odd.row(3) << 5, 6, 7, 8;
  odd(0, 3) = 0.4;
  robot.set_task_targets({"left_arm"}, {PoseTarget::matrix(odd)});
  EXPECT_EQ(hand.target()->translation().x(), 0.4);

  // Each of these is bad in its own way: a zero quaternion has no direction, the stretched matrix
  // has columns of length 2, the mirrored one has unit columns but determinant -1, and the last
  // has a valid rotation with a nan in its translation.
  Eigen::Matrix<double, 7, 1> zero_quaternion = Eigen::Matrix<double, 7, 1>::Zero();
  Eigen::Matrix4d stretched = 2.0 * Eigen::Matrix4d::Identity();
  Eigen::Matrix4d mirrored = Eigen::Matrix4d::Identity();
  mirrored(2, 2) = -1.0;
  Eigen::Matrix4d not_finite = Eigen::Matrix4d::Identity();
  not_finite(1, 3) = std::nan("");
  for (const auto& target : {PoseTarget::xyzquat(zero_quaternion), PoseTarget::matrix(stretched),
                             PoseTarget::matrix(mirrored), PoseTarget::matrix(not_finite)}) {
    EXPECT_THROW(robot.set_task_targets({"left_arm"}, {target}), std::invalid_argument);
  }
  EXPECT_EQ(hand.target()->translation().x(), 0.4);  // the rejected ones changed nothing
}

TEST_F(RobotIk, ChainsAreCheckedInOrderAndTargetsPersist) {
  Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
  pose(2, 3) = -0.2;
  try {
    // The valid chain comes first on purpose. Its target is stored before the unknown name is
    // reached, and the checks below show that it stays stored after the throw.
    robot.set_task_targets({"left_arm", "nope"}, {PoseTarget::matrix(pose), std::nullopt});
    FAIL();
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "Chain nope not found in the robot.");
  }
  const auto& hand = static_cast<const ik::RelativeFrameTask&>(robot.task("left_arm"));
  ASSERT_TRUE(hand.target().has_value());
  EXPECT_EQ(hand.target()->translation().z(), -0.2);
  // An absent target keeps the last one, whoever gave it.
  const auto tasks = robot.set_task_targets({"left_arm"}, {std::nullopt});
  // The returned pointers lead to the robot's own tasks, not to copies.
  EXPECT_EQ(tasks[0], &robot.task("left_arm"));
  EXPECT_EQ(hand.target()->translation().z(), -0.2);
  // Each chain needs an entry of its own in the target list, even if that entry is absent.
  EXPECT_THROW(robot.set_task_targets({"left_arm", "right_arm"}, {std::nullopt}),
               std::invalid_argument);
  // Solving for no chains at all is refused, whereas forward_kinematics accepts an empty list.
  EXPECT_THROW(robot.inverse_kinematics({}, {}), std::invalid_argument);
  // A chain that never had a target cannot be solved.
  EXPECT_THROW(robot.inverse_kinematics({"right_arm"}, {std::nullopt}), std::logic_error);
}

// A target the solver fails on (a position of 1e300 m, or of the largest double) is not kept:
// the chain keeps the target it had, or none, through a solve and through a context's step, and
// a later solve that keeps the chain's target solves towards the one before. Kept, the refused
// target failed every later solve of that chain, whoever asked.
TEST_F(RobotIk, ATargetTheSolverFailsOnIsNotKept) {
  const auto& left = static_cast<const ik::RelativeFrameTask&>(robot.task("left_arm"));
  const auto& right = static_cast<const ik::RelativeFrameTask&>(robot.task("right_arm"));
  const Eigen::Matrix4d here = robot.forward_kinematics({"left_arm"})[0];
  // Gives the left arm a good target to fall back on while the right arm has none, so the failing
  // solve below has to restore both kinds of earlier state.
  ASSERT_TRUE(robot.inverse_kinematics({"left_arm"}, {PoseTarget::matrix(here)}).converged);
  // Taken by value, because the task's target is changed in place by the calls that follow.
  const Eigen::Matrix4d kept = left.target()->toHomogeneousMatrix();
  for (const double x : {1e300, std::numeric_limits<double>::max()}) {
    SCOPED_TRACE(x);
    Eigen::Matrix4d far = here;
    far(0, 3) = x;
    EXPECT_THROW(robot.inverse_kinematics({"left_arm", "right_arm"},
                                          {PoseTarget::matrix(far), PoseTarget::matrix(far)}),
                 ik::NoSolutionFound);
    EXPECT_EQ(left.target()->toHomogeneousMatrix(), kept);
    EXPECT_FALSE(right.target().has_value());

    IKContext context = robot.make_inverse_kinematics_context({"left_arm"}, 1e-5);
    // Setting the target succeeds, since the number is finite and the rotation valid. Only the
    // step finds that it cannot be solved, so the step has to put the old target back.
    context.set_targets({PoseTarget::matrix(far)});
    EXPECT_THROW(context.step(0.01), ik::NoSolutionFound);
    EXPECT_EQ(left.target()->toHomogeneousMatrix(), kept);

    // Keeps the stored target, so this converges only if the restored one is really what gets
    // solved.
    EXPECT_TRUE(robot.inverse_kinematics({"left_arm"}, {std::nullopt}).converged);
  }
}

TEST_F(RobotIk, APostureCanBeSolvedTogetherWithFrames) {
  // The posture target is a configuration and not a pose, so it is set by its own call. That is
  // why its slot in the target list below stays absent and why a pose given for it is refused.
  robot.set_posture_target_from_current_configuration();
  const auto here = robot.forward_kinematics({"left_arm"});
  const auto result = robot.inverse_kinematics({"left_arm", "posture"},
                                               {PoseTarget::matrix(here[0]), std::nullopt});
  EXPECT_TRUE(result.converged);
  // Both the arm and the posture already sit at their targets, so one iteration is enough.
  EXPECT_EQ(result.path.size(), 1u);
  EXPECT_THROW(robot.set_task_targets({"posture"}, {PoseTarget::matrix(here[0])}),
               std::invalid_argument);
}

TEST_F(RobotIk, ForwardKinematicsPlacesChainFramesInTheBaseLink) {
  EXPECT_TRUE(robot.forward_kinematics({}).empty());
  const auto head = robot.forward_kinematics({"head"});
  ASSERT_EQ(head.size(), 1u);
  EXPECT_TRUE(head[0].isApprox(robot.get_transform("head_yaw_link", "base_link"), 1e-12));
  const Eigen::VectorXd q = random_pose(robot, 9);
  const auto moved = robot.forward_kinematics({"left_arm"}, q);
  // Makes sure the given vector is really used; otherwise the check after it would prove nothing.
  EXPECT_FALSE(moved[0].isApprox(robot.forward_kinematics({"left_arm"})[0], 1e-6));
  // The call with q must leave the robot's own configuration alone, so the result without a vector
  // still agrees with get_transform.
  EXPECT_TRUE(robot.forward_kinematics({"left_arm"})[0].isApprox(
      robot.get_transform("left_end_effector_link", "base_link"), 1e-12));
  // The posture is a known task but has no frame to place, hence a different error from the one
  // for an unknown name.
  EXPECT_THROW(robot.forward_kinematics({"posture"}), std::invalid_argument);
  EXPECT_THROW(robot.forward_kinematics({"left_arm", "tail"}), KeyError);
}

TEST_F(RobotIk, ForwardKinematicsWithoutAVectorUsesTheModelOrder) {
  // A fixed-base QV1 has 32 configuration entries in its own order (waist and arms first); the
  // current configuration must not be re-read as a robot-order vector.
  robot.set_q_real(random_pose(robot, 13));
  EXPECT_TRUE(robot.forward_kinematics({"left_arm"})[0].isApprox(
      robot.get_transform("left_end_effector_link", "base_link"), 1e-12));
}

TEST_F(RobotIk, ContextConvergesStepByStepAndCanBeReused) {
  IKContext context = robot.make_inverse_kinematics_context({"left_arm"}, 1e-5);
  context.open();
  const Eigen::VectorXd start = context.configuration().q();
  // No target has been given yet. The step has to fail before it moves anything, as the next check
  // confirms.
  EXPECT_THROW(context.step(0.01), std::logic_error);
  EXPECT_EQ(context.configuration().q(), start);

  const auto run = [&](const Eigen::Matrix4d& target) {
    context.set_targets({PoseTarget::matrix(target)});
    Eigen::VectorXd q;
    int steps = 0;
    // The loop steps first and asks afterwards, because the converged flag describes a step that
    // has been taken and says nothing yet about a target just set. The limit of 1000 keeps a
    // failing solve from hanging the test.
    do {
      q = context.step(0.01);
      ++steps;
    } while (!context.converged() && steps < 1000);
    EXPECT_EQ(q.size(), 32);
    return q;
  };
  const Eigen::Matrix4d first = robot.forward_kinematics({"left_arm"}, random_pose(robot, 2))[0];
  const Eigen::VectorXd q1 = run(first);
  ASSERT_TRUE(context.converged());
  EXPECT_LT(position_error(robot.forward_kinematics({"left_arm"}, q1)[0], first), 1e-4);

  // A new, distant target: the next step is no longer converged.
  const Eigen::Matrix4d second = robot.forward_kinematics({"left_arm"}, random_pose(robot, 3))[0];
  context.set_targets({PoseTarget::matrix(second)});
  context.step(0.01);
  EXPECT_FALSE(context.converged());
  // Sets the same target again and goes on from the configuration the context has reached, not
  // from the one it started with.
  const Eigen::VectorXd q2 = run(second);
  ASSERT_TRUE(context.converged());
  EXPECT_LT(position_error(robot.forward_kinematics({"left_arm"}, q2)[0], second), 1e-4);

  // Opening again clears the flag and keeps the configuration of the last step.
  const Eigen::VectorXd last = context.configuration().q();
  context.open();
  EXPECT_FALSE(context.converged());
  EXPECT_EQ(context.configuration().q(), last);
  // The robot's own configuration never moved.
  EXPECT_EQ(robot.configuration().q(), robot.q0());
}

TEST_F(RobotIk, ContextsHaveTheirOwnConfigurationButShareTargets) {
  // A context takes the robot's configuration at the time it is made, so this one stays at q0 when
  // the robot is moved on the next line.
  IKContext old_start = robot.make_inverse_kinematics_context({"left_arm"});
  robot.set_q_real(random_pose(robot, 5));
  IKContext new_start = robot.make_inverse_kinematics_context({"left_arm"});
  EXPECT_EQ(old_start.configuration().q(), robot.q0());
  EXPECT_EQ(new_start.configuration().q(), robot.configuration().q());

  const Eigen::Matrix4d target = robot.forward_kinematics({"left_arm"}, random_pose(robot, 6))[0];
  old_start.set_targets({PoseTarget::matrix(target)});
  new_start.set_targets({std::nullopt});  // solves towards the target the other context gave
  // The steps are interleaved to show that two contexts solving for one shared target do not
  // disturb each other's configuration.
  for (int i = 0; i < 300; ++i) {
    old_start.step(0.01);
    new_start.step(0.01);
  }
  EXPECT_TRUE(old_start.converged());
  EXPECT_TRUE(new_start.converged());
  // Reaching the same hand pose does not mean equal joints: the two started apart, and one hand
  // pose does not settle all 32 values.
  EXPECT_NE(old_start.configuration().q(), new_start.configuration().q());
}

// Both threads solve for the same chain, whose target is stored once in the robot. If one solve
// could replace the target while the other was still running, a thread would end at the wrong
// pose, so each solve has to keep its own target until it is done.
TEST_F(RobotIk, ConcurrentSolvesEachReachTheirOwnTarget) {
  const Eigen::Matrix4d a = robot.forward_kinematics({"left_arm"}, random_pose(robot, 7))[0];
  const Eigen::Matrix4d b = robot.forward_kinematics({"left_arm"}, random_pose(robot, 8))[0];
  // Both threads add to this counter, so it has to be atomic.
  std::atomic<int> misses{0};
  const auto solve = [&](const Eigen::Matrix4d& target) {
    for (int i = 0; i < 5; ++i) {
      const auto result =
          robot.inverse_kinematics({"left_arm"}, {PoseTarget::matrix(target)}, 0.01, 2000, 1e-6);
      const auto reached = robot.forward_kinematics({"left_arm"}, result.path.back())[0];
      // The condition is worked out first and adds 0 or 1. The position is checked as well, since
      // a solve could converge on the other thread's target and still report success.
      misses += !result.converged || position_error(reached, target) > 1e-5;
    }
  };
  // The thread gets its own copy of b, but the lambda refers to robot and misses, which therefore
  // have to outlive the join below.
  std::thread other(solve, b);
  solve(a);
  // The count is final only once the other thread has ended.
  other.join();
  EXPECT_EQ(misses, 0);
}

}  // namespace
}  // namespace velmora_qvx::sdk
