/*
 * Drives follow_cartesian_trajectories with straight lines planned from the left hand's present
 * pose and checks the joint path, the outcome and the reports it hands out. Each test reads the
 * hand pose of one shared robot, shifts the position and lets the generator sample the line at the
 * same 0.01 s period that the solver is then given. Reachable, two-chain and unreachable targets
 * cover convergence, report order and the two ways a path stops unconverged.
 */
#include "velmora_qvx/algorithm/qv1/robot_operation/cartesian_ik_path.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "sdk/kinematics/kinematics_fixtures.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/sdk/kinematics/robot.hpp"

namespace velmora_qvx::algorithm::qv1::robot_operation {
namespace {

using namespace std::chrono_literals;

// The QV1 joints in the robot's order (legs, waist, head, arms), on a fixed base, the left arm
// bent.
sdk::Robot& qv1() {
  // Built on the first call and never deleted, so every test works on the same robot and a change
  // to its state would carry over. The logger is switched off before the robot is constructed.
  static sdk::Robot* robot = [] {
    velmora_core::Logger::instance().state = velmora_core::Logger::STATE_OFF;
    auto* r = new sdk::Robot(sdk::testing::qv1_config());
    r->set_q_real(sdk::testing::qv1_left_arm_bent());
    return r;
  }();
  return *robot;
}

Eigen::VectorXd hand_pose() {
  return sdk::testing::xyzquat(qv1().forward_kinematics({"left_arm"})[0]);
}

// Shifts the position and keeps the orientation, so the hand translates without turning. The speed
// is lowered from the default 5.0 to 0.2, which makes consecutive poses at most about 2 mm apart.
std::vector<Pose7> line_to(const Eigen::Vector3d& offset) {
  CartesianTrajectoryGenerator generator(0.01);
  generator.max_velocity = 0.2;
  Eigen::VectorXd target = hand_pose();
  target.head<3>() += offset;
  return generator.generate(hand_pose(), target);
}

// Advances by a fixed amount on every reading.
class SteppingClock : public sdk::SteadyClock {
 public:
  explicit SteppingClock(std::chrono::nanoseconds step) : step_(step) {}
  // The clock moves before it is read, so with a 1 s step the first reading is 1 s, not 0. The
  // counter is mutable because now() is const.
  std::chrono::nanoseconds now() const override { return now_ += step_; }
  void sleep_until(std::chrono::nanoseconds) override {}
  std::chrono::nanoseconds start_time() const override { return 0ns; }

 private:
  std::chrono::nanoseconds step_;
  mutable std::chrono::nanoseconds now_{0};
};

TEST(CartesianIkPath, AReachableLineConvergesWithAStepPerPoseAtLeast) {
  const auto poses = line_to({0.03, -0.02, 0.03});
  ASSERT_FALSE(poses.empty());
  const auto result = follow_cartesian_trajectories(qv1(), {"left_arm"}, {poses}, 0.01);
  EXPECT_TRUE(result.converged());
  // More steps than poses are allowed because settling may go on after the last pose has become
  // the target.
  EXPECT_GE(result.path.size(), poses.size());
  EXPECT_EQ(result.path.back().size(), 32);
}

// Each pose is reported as it becomes its chain's target, one per chain per step while the
// chain has poses, in chain order; a report that fails ends the path with its error.
TEST(CartesianIkPath, EachPoseIsReportedWhenItBecomesATarget) {
  const auto left = line_to({0.03, 0.0, 0.0});
  ASSERT_GT(left.size(), 2u);
  // The shorter second list runs out after two steps, so the expected chain order is 0, 1, 0, 1,
  // 0, 0 and so on.
  const std::vector<Pose7> right(left.begin(), left.begin() + 2);
  std::vector<std::pair<std::size_t, Pose7>> reported;
  const auto result = follow_cartesian_trajectories(
      qv1(), {"left_arm", "right_arm"}, {left, right}, 0.01, 1e-5, {}, sdk::monotonic_clock(),
      [&](std::size_t chain, const Pose7& pose) { reported.emplace_back(chain, pose); });
  ASSERT_EQ(reported.size(), left.size() + right.size());
  std::size_t at = 0;
  for (std::size_t i = 0; i < left.size(); ++i) {
    EXPECT_EQ(reported[at].first, 0u);
    EXPECT_EQ(reported[at++].second, left[i]);
    if (i < right.size()) {
      EXPECT_EQ(reported[at].first, 1u);
      EXPECT_EQ(reported[at++].second, right[i]);
    }
  }
  EXPECT_GE(result.path.size(), left.size());

  EXPECT_THROW(follow_cartesian_trajectories(
                   qv1(), {"left_arm"}, {left}, 0.01, 1e-5, {}, sdk::monotonic_clock(),
                   [](std::size_t, const Pose7&) { throw std::runtime_error("viewer gone"); }),
               std::runtime_error);
}

TEST(CartesianIkPath, AnUnreachablePoseEndsAsAFailureAfterTheBoundedSettlePhase) {
  const auto poses = line_to({1.5, 0.0, 0.0});
  CartesianIkLimits limits;
  limits.max_settle_steps = 50;
  const auto result =
      follow_cartesian_trajectories(qv1(), {"left_arm"}, {poses}, 0.01, 1e-5, limits);
  EXPECT_EQ(result.outcome, CartesianIkPath::Outcome::NotConverged);
  EXPECT_FALSE(result.converged());
  // One step per pose, then exactly the 50 settle steps.
  EXPECT_EQ(result.path.size(), poses.size() + 50);

  limits.time_limit = 10s;
  // At 0.2 m/s the 1.5 m line has some 750 poses, so ten steps end the path while it is still
  // following poses, before settling begins.
  const auto timed = follow_cartesian_trajectories(qv1(), {"left_arm"}, {poses}, 0.01, 1e-5, limits,
                                                   std::make_shared<SteppingClock>(1s));
  EXPECT_EQ(timed.outcome, CartesianIkPath::Outcome::TimeLimitReached);
  EXPECT_EQ(timed.path.size(), 10u) << "one step per second of the 10 s limit";
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1::robot_operation
