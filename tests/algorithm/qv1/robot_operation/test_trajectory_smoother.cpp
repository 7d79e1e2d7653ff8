/*
 * Checks the smoother that turns queued target states into one position and velocity sample per
 * period. A target waits in the queue until an idle smoother takes it in update(); generate_all()
 * returns a lazy sequence that makes one such step per next() until the queue is used up.
 * working() turns false on the step that ends a motion, and the tests read it between steps to
 * split the stream into motions. The rest covers limits, wrong vector lengths and motions that
 * cannot be planned, which must leave the smoother idle.
 */
#include "velmora_qvx/algorithm/qv1/robot_operation/trajectory_smoother.hpp"

#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "algorithm/qv1/robot_operation/trajectory_checks.hpp"
#include "support/log_capture.hpp"

namespace velmora_qvx::algorithm::qv1::robot_operation {
namespace {

constexpr double kPeriod = 0.005;

Eigen::VectorXd vec(std::initializer_list<double> values) {
  // Eigen sizes are signed while size() is unsigned, hence the cast.
  Eigen::VectorXd v(static_cast<Eigen::Index>(values.size()));
  Eigen::Index i = 0;
  for (double x : values) v[i++] = x;
  return v;
}

const Eigen::VectorXd kZero2 = Eigen::VectorXd::Zero(2);

// Runs update() until a motion ends; returns the state of the ending step and the step count.
std::pair<TrajectorySmoother::Step, int> run_motion(
    TrajectorySmoother& smoother, const std::optional<Eigen::VectorXd>& position = std::nullopt,
    const std::optional<Eigen::VectorXd>& velocity = std::nullopt) {
  int count = 0;
  TrajectorySmoother::Step last;
  // The step comes before the check because an idle smoother starts working only inside update();
  // testing working() first would end the loop with no step made. The count stops a motion that
  // never ends.
  do {
    last = smoother.update(position, velocity);
    ++count;
  } while (smoother.working() && count < 100000);
  return {last, count};
}

TEST(TrajectorySmoother, StartsIdleWithTheDefaultLimitsOnEveryAxis) {
  TrajectorySmoother smoother(7, kPeriod);
  EXPECT_FALSE(smoother.working());
  EXPECT_TRUE(smoother.targets().empty());
  EXPECT_EQ(smoother.max_velocity(), std::vector<double>(7, 5.0));
  EXPECT_EQ(smoother.max_acceleration(), std::vector<double>(7, 10.0));
  EXPECT_EQ(smoother.max_jerk(), std::vector<double>(7, 50.0));
  EXPECT_EQ(TrajectorySmoother::DEFAULT_MAX_JERK, 50.0);
}

TEST(TrajectorySmoother, AFullQueueDropsItsOldestTargetAndRunsTheRestInOrder) {
  TrajectorySmoother smoother(2, kPeriod);
  // Eleven targets go into a queue that holds ten, so the one for k = 1 is lost.
  for (int k = 1; k <= 11; ++k) smoother.set_target(vec({0.01 * k, -0.02 * k}), kZero2, kZero2);
  EXPECT_EQ(smoother.targets().size(), 10u);

  auto sequence = smoother.generate_all(kZero2, kZero2);
  std::vector<Eigen::VectorXd> ends;
  while (auto step = sequence.next()) {
    // next() has made just one step, so an idle smoother here means that this step ended a motion
    // and holds its end position.
    if (!smoother.working()) ends.push_back(step->first);
  }
  ASSERT_EQ(ends.size(), 10u);
  for (int k = 2; k <= 11; ++k) {
    // The first surviving target is k = 2, so ends[0] must be (0.02, -0.04).
    EXPECT_TRUE(ends[k - 2].isApprox(vec({0.01 * k, -0.02 * k}), 1e-9)) << "target " << k;
  }
  EXPECT_FALSE(smoother.working());
  EXPECT_TRUE(smoother.targets().empty());
  // A finished sequence stays finished when asked again.
  EXPECT_FALSE(sequence.next().has_value());
}

TEST(TrajectorySmoother, GenerateAllOnAnIdleEmptySmootherProducesNothing) {
  TrajectorySmoother smoother(2, kPeriod);
  auto sequence = smoother.generate_all(kZero2, kZero2);
  EXPECT_FALSE(sequence.next().has_value());
}

TEST(TrajectorySmoother, ATargetSetDuringAMotionWaitsForItsEnd) {
  // The capture must exist before the first update(), which writes the message counted below.
  velmora_test::LogCapture log("DEBUG");
  TrajectorySmoother smoother(2, kPeriod);
  smoother.set_target(vec({0.5, 0.5}), kZero2, kZero2);
  // The first call takes the target from the queue and the other four continue the same motion,
  // although each passes a start state.
  for (int i = 0; i < 5; ++i) smoother.update(kZero2, kZero2);
  ASSERT_TRUE(smoother.working());
  EXPECT_EQ(log.count("New target: "), 1u) << "logged once, when the target is taken";
  EXPECT_TRUE(log.contains("DEBUG New target: [0.5 0.5]")) << log.text();
  smoother.set_target(vec({-0.5, 0.0}), kZero2, kZero2);
  const auto [first_end, first_steps] = run_motion(smoother);
  EXPECT_TRUE(first_end.first.isApprox(vec({0.5, 0.5}), 1e-9));
  // Ending a motion does not start the next one; the second target stays queued until another
  // update().
  EXPECT_EQ(smoother.targets().size(), 1u);
  // Without a start state the next motion starts where the last step ended.
  const auto first = smoother.update();
  EXPECT_TRUE(smoother.working());
  // At the default top speed of 5, one period covers at most 0.025 per axis. A restart from zero
  // would be about 0.7 away and fail.
  EXPECT_LT((first.first - vec({0.5, 0.5})).norm(), 5.0 * kPeriod);
  const auto [second_end, second_steps] = run_motion(smoother);
  EXPECT_TRUE(second_end.first.isApprox(vec({-0.5, 0.0}), 1e-9));
}

TEST(TrajectorySmoother, EveryQueuedMotionStartsFromTheGivenStartState) {
  TrajectorySmoother smoother(2, kPeriod);
  smoother.set_target(vec({1.0, 1.0}), kZero2, kZero2);
  smoother.set_target(vec({1.2, 0.8}), kZero2, kZero2);
  const Eigen::VectorXd start = vec({0.2, -0.1});
  auto sequence = smoother.generate_all(start, kZero2);
  std::vector<TrajectorySmoother::Step> steps;
  std::size_t second_start = 0;
  while (auto step = sequence.next()) {
    steps.push_back(*step);
    // At the end of the first motion the number of steps so far equals the index of the next
    // motion's first step. The test for 0 keeps later ends from overwriting it.
    if (!smoother.working() && second_start == 0) second_start = steps.size();
  }
  ASSERT_GT(steps.size(), second_start);
  // One period from the start state, not from where the first motion ended.
  EXPECT_LT((steps[second_start].first - start).norm(), 5.0 * kPeriod);
}

TEST(TrajectorySmoother, NewLimitsHoldForEveryLaterMotionAndEverySampleKeepsThem) {
  TrajectorySmoother smoother(2, kPeriod);
  smoother.set_max_velocity({0.4, 0.3});
  smoother.set_max_acceleration({2.0, 1.0});
  smoother.set_max_jerk({8.0, 6.0});
  // The limits are set once, before the loop, so the second target shows that they outlast a
  // motion.
  for (const auto& target : {vec({1.0, -1.0}), vec({-0.5, 0.7})}) {
    smoother.set_target(target, kZero2, kZero2);
    auto sequence = smoother.generate_all(kZero2, kZero2);
    std::vector<std::vector<double>> velocities;
    while (auto step = sequence.next()) {
      // Copies the two axes into a plain vector, the form the limit check takes.
      velocities.emplace_back(step->second.data(), step->second.data() + 2);
    }
    // Guards against a check over almost no samples. The second axis needs at least 1.0 / 0.3,
    // about 3.3 s or 667 samples, for the first target and about 467 for the second.
    ASSERT_GT(velocities.size(), 100u);
    testing::expect_within_limits(velocities, {0.0, 0.0}, smoother.max_velocity(),
                                  smoother.max_acceleration(), smoother.max_jerk(), kPeriod);
  }
  EXPECT_EQ(smoother.max_velocity(), (std::vector<double>{0.4, 0.3}));
}

TEST(TrajectorySmoother, StepsAlsoWhenIdleAndFollowsATargetWrittenDirectly) {
  TrajectorySmoother smoother(2, kPeriod);
  // Idle, nothing queued: the generator still steps on its unchanged input.
  const auto idle = smoother.update();
  EXPECT_FALSE(smoother.working());
  EXPECT_TRUE(idle.first.isZero());
  // Writes the generator's target directly and bypasses the queue, so the next update() has a
  // motion to make with nothing queued.
  smoother.set_target_position({0.3, 0.0});
  smoother.update();
  EXPECT_TRUE(smoother.working()) << "a working step makes the smoother work, queue or not";
}

TEST(TrajectorySmoother, AVectorOfTheWrongLengthThrowsAndLeavesTheSmootherIdle) {
  TrajectorySmoother smoother(2, kPeriod);
  // set_target() accepts three values for two axes; the length is checked only when update() takes
  // the target.
  smoother.set_target(vec({1.0, 2.0, 3.0}), Eigen::VectorXd::Zero(3), Eigen::VectorXd::Zero(3));
  EXPECT_THROW(smoother.update(kZero2, kZero2), std::invalid_argument);
  EXPECT_FALSE(smoother.working());
  // The bad target has left the queue, so a later update() does not meet it again.
  EXPECT_TRUE(smoother.targets().empty());
}

// Limits up to the largest double, per kind, on seven axes that each move their own distance.
// A limit ruckig plans with gives a motion that ends at its target; one it cannot plan with
// throws TrajectoryError at the first step instead of handing out the generator's output, which
// still holds where the last motion ended. Either way the next motion ends at its own target.
struct LimitCase {
  // Also becomes the suffix of the test's name, so it must be unique and hold only letters, digits
  // or underscores.
  std::string name;
  // A pointer to the setter lets one test body serve all three kinds of limit.
  void (TrajectorySmoother::*set)(std::vector<double>);
  double value;
  bool planned;  // else refused
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class SmootherLimitTable : public ::testing::TestWithParam<LimitCase> {};

TEST_P(SmootherLimitTable, EndsAtTheTargetOrThrows) {
  const auto& c = GetParam();
  TrajectorySmoother smoother(7, kPeriod);
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(7);
  Eigen::VectorXd target(7);
  target << 0.1, -0.2, 0.3, 0.4, -0.1, 0.2, 0.05;
  // Runs one motion from rest at zero and checks its last step, which must be at the target with
  // no speed left. It returns a result instead of asserting, so each caller decides whether a
  // failure stops the test.
  const auto ends_at = [&](const Eigen::VectorXd& to) {
    smoother.set_target(to, zero, zero);
    auto sequence = smoother.generate_all(zero, zero);
    std::optional<TrajectorySmoother::Step> last;
    while (auto step = sequence.next()) last = std::move(step);
    if (!last) return ::testing::AssertionFailure() << "no step";
    if (!last->first.isApprox(to, 1e-9) || !last->second.isZero(1e-9)) {
      return ::testing::AssertionFailure() << "ends at " << last->first.transpose();
    }
    return ::testing::AssertionSuccess();
  };
  // Ends a first motion at the mirrored target, so leftover output from it could not pass for the
  // next target.
  ASSERT_TRUE(ends_at(-target));

  (smoother.*c.set)(std::vector<double>(7, c.value));
  if (c.planned) {
    EXPECT_TRUE(ends_at(target));
  } else {
    smoother.set_target(target, zero, zero);
    auto sequence = smoother.generate_all(zero, zero);
    // Planning happens in the first next(), not in generate_all(), so only that call is expected
    // to throw.
    EXPECT_THAT([&] { sequence.next(); },
                ::testing::ThrowsMessage<TrajectoryError>(::testing::StartsWith(
                    "the trajectory generator cannot plan this motion within its limits (")));
    // The refused target is dropped and the sequence is over. Normal limits are then restored so
    // that the motion below can be planned.
    EXPECT_FALSE(smoother.working());
    EXPECT_TRUE(smoother.targets().empty());
    EXPECT_FALSE(sequence.next().has_value());
    (smoother.*c.set)(std::vector<double>(7, 1.0));
  }
  // Half the target differs from both earlier ends, so the check cannot pass on old output. In the
  // planned cases the huge limit is still set.
  EXPECT_TRUE(ends_at(0.5 * target)) << "the next motion";
}

// A motion so short that every joint alone ends within one step: ruckig's synchronisation of
// the seven axes fails on many such motions (a move to where the arm is measured, its velocities
// a little noise), yet the motion's end is plain: one step to the target state.
TEST(TrajectorySmoother, AMotionShorterThanOneStepEndsInOneStepAtTheTarget) {
  // A fixed seed gives the same motions on every run.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(7);
  int motions = 0;
  // With the default jerk of 50, a rest-to-rest move of 1e-11 takes the cube root of 32 * 1e-11 /
  // 50, about 0.0002 s, far below the 0.005 s period.
  for (const double distance : {1e-13, 1e-12, 1e-11}) {
    for (const double noise : {1e-11, 1e-10, 1e-9}) {
      for (int k = 0; k < 20; ++k, ++motions) {
        Eigen::VectorXd position(7), velocity(7), target(7);
        for (int i = 0; i < 7; ++i) {
          position[i] = unit(random);
          velocity[i] = noise * unit(random);
          target[i] = position[i] + distance * unit(random);
        }
        // A new smoother for each motion keeps the end of the previous one from playing a part.
        TrajectorySmoother smoother(7, kPeriod);
        smoother.set_target(target, zero, zero);
        std::vector<TrajectorySmoother::Step> steps;
        auto sequence = smoother.generate_all(position, velocity);
        // The whole run is inside the check because the planning that might throw happens while
        // the sequence is read.
        ASSERT_NO_THROW({
          while (auto step = sequence.next()) steps.push_back(std::move(*step));
        }) << "distance "
           << distance << ", velocity noise " << noise << ", motion " << k;
        ASSERT_EQ(steps.size(), 1u);
        EXPECT_LT((steps[0].first - target).cwiseAbs().maxCoeff(), 1e-9);
        EXPECT_LT(steps[0].second.cwiseAbs().maxCoeff(), 1e-9);
        EXPECT_FALSE(smoother.working());
      }
    }
  }
  // Three distances, three noise levels and twenty motions each: no combination was skipped.
  EXPECT_EQ(motions, 180);
}

constexpr double kLargest = std::numeric_limits<double>::max();

// Each case raises one kind of limit and leaves the other two at their defaults of 5, 10 or 50. A
// huge velocity or acceleration limit is then never reached over distances up to 0.4, while a jerk
// limit of 1e300 or more is refused.
INSTANTIATE_TEST_SUITE_P(
    HugeLimits, SmootherLimitTable,
    ::testing::Values(
        LimitCase{"Velocity1e20", &TrajectorySmoother::set_max_velocity, 1e20, true},
        LimitCase{"Velocity1e300", &TrajectorySmoother::set_max_velocity, 1e300, true},
        LimitCase{"VelocityLargest", &TrajectorySmoother::set_max_velocity, kLargest, true},
        LimitCase{"Acceleration1e20", &TrajectorySmoother::set_max_acceleration, 1e20, true},
        LimitCase{"Acceleration1e300", &TrajectorySmoother::set_max_acceleration, 1e300, true},
        LimitCase{"AccelerationLargest", &TrajectorySmoother::set_max_acceleration, kLargest, true},
        LimitCase{"Jerk1e20", &TrajectorySmoother::set_max_jerk, 1e20, true},
        LimitCase{"Jerk1e300", &TrajectorySmoother::set_max_jerk, 1e300, false},
        LimitCase{"JerkLargest", &TrajectorySmoother::set_max_jerk, kLargest, false}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1::robot_operation
