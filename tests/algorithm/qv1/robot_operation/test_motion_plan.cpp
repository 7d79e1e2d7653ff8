#include "velmora_qvx/algorithm/qv1/robot_operation/motion_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "algorithm/qv1/robot_operation/trajectory_checks.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/cartesian_trajectory_generator.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/limit_probe.hpp"

namespace velmora_qvx::algorithm::qv1::robot_operation {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

std::vector<double> steps(double from, double to, double step) {
  std::vector<double> values;
  for (double v = from; v <= to + 1e-9; v += step) values.push_back(v);
  return values;
}

std::vector<double> join(std::initializer_list<std::vector<double>> parts) {
  std::vector<double> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct TrapezoidCase {
  std::string name;
  double arc_length, v_start, v_end, v_max, a_max, period;
  std::vector<double> expected;
};

class TrapezoidTable : public ::testing::TestWithParam<TrapezoidCase> {};

TEST_P(TrapezoidTable, GivesThePlanValuesInOrder) {
  const auto& c = GetParam();
  auto lazy = trapezoidal_motion_plan(c.arc_length, c.v_start, c.v_end, c.v_max, c.a_max, c.period);
  const std::vector<double> values = collect(lazy, 1000);
  ASSERT_EQ(values.size(), c.expected.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_NEAR(values[i], c.expected[i], 1e-9) << "value " << i;
  }
  // Every collected form gives the same values.
  EXPECT_EQ(make_motion_plan(c.arc_length, c.v_start, c.v_end, c.v_max, c.a_max, 0, c.period),
            values);
  EXPECT_EQ(make_motion_plan(c.arc_length, c.v_start, c.v_end, c.v_max, c.a_max, 0.0, c.period),
            values);
  EXPECT_FALSE(lazy.next().has_value()) << "an exhausted plan stays exhausted";
}

INSTANTIATE_TEST_SUITE_P(
    Examples, TrapezoidTable,
    ::testing::Values(
        // counts 5, 15, 5
        TrapezoidCase{"Cruise", 1.0, 0, 0, 0.5, 1.0, 0.1,
                      join({{0, 0.005, 0.02, 0.045, 0.08},
                            steps(0.125, 0.825, 0.05),
                            {0.875, 0.92, 0.955, 0.98, 0.995, 1.0}})},
        // exactly s_acc + s_dcc: no cruise samples
        TrapezoidCase{"NoCruise",
                      0.25,
                      0,
                      0,
                      0.5,
                      1.0,
                      0.1,
                      {0, 0.02, 0.08, 0.18, 0.32, 0.5, 0.68, 0.82, 0.92, 0.98, 1.0}},
        // 0.3 / 0.1 is 2.9999999999999996: three acceleration samples
        TrapezoidCase{"StartSpeed", 1.0, 0.2, 0, 0.5, 1.0, 0.1,
                      join({{0, 0.025, 0.06},
                            steps(0.105, 0.855, 0.05),
                            {0.875, 0.92, 0.955, 0.98, 0.995, 1.0}})},
        // the deceleration starts at the cruise's true end, 0.04 s after its last sample
        TrapezoidCase{"EndSpeed", 1.0, 0, 0.2, 0.5, 1.0, 0.1,
                      join({{0, 0.005, 0.02, 0.045, 0.08},
                            steps(0.125, 0.875, 0.05),
                            {0.895, 0.94, 0.975, 1.0}})},
        // the closing sample is the deceleration's end, 0.1 s before the next grid time (where
        // the deceleration formula has turned back to 0.995)
        TrapezoidCase{"CoarsePeriod",
                      1.0,
                      0,
                      0,
                      0.5,
                      1.0,
                      0.3,
                      {0, 0.045, 0.125, 0.275, 0.425, 0.575, 0.725, 0.875, 0.98, 1.0}}),
    [](const auto& info) { return info.param.name; });

// Ordinary trapezoid limits on lines from 1 mm to 1 m: every plan rises from 0 to exactly 1 (the
// end pose) without stepping back or outrunning its speed, the straight-line planner follows it
// to the end pose, and takes the limits. Each phase is sampled up to the ceiling of its duration;
// a deceleration sampled past its end, where its formula runs backwards, gave a 1 mm line values
// below 0 (and the limits were refused).
class OrdinaryTrapezoidLimits
    : public ::testing::TestWithParam<std::tuple<double, double, double>> {};

TEST_P(OrdinaryTrapezoidLimits, PlanEveryLineFromZeroToExactlyOne) {
  const auto [v_max, a_max, period] = GetParam();
  CartesianTrajectoryGenerator generator(period);
  generator.max_velocity = v_max;
  generator.max_acceleration = a_max;
  generator.max_jerk = 0;
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.5, Eigen::Vector3d(1, 1, 0).normalized()));
  for (const double length : {1e-3, 1e-2, 0.1, 1.0}) {
    SCOPED_TRACE(::testing::Message() << "line of " << length << " m");
    const auto plan = make_motion_plan(length, 0, 0, v_max, a_max, 0, period);
    ASSERT_GE(plan.size(), 2u);
    EXPECT_EQ(plan.front(), 0.0);
    EXPECT_EQ(plan.back(), 1.0);
    const double one_step = v_max * period / length;
    for (std::size_t i = 1; i < plan.size(); ++i) {
      ASSERT_TRUE(plan[i] >= plan[i - 1] && plan[i] <= 1.0) << "value " << i << ": " << plan[i];
      ASSERT_LE(plan[i] - plan[i - 1], one_step * (1 + 1e-9)) << "value " << i;
    }

    Pose7 start, end;
    start << 0.0, 0.2, 0.3, 0, 0, 0, 1;
    end << length, 0.2, 0.3, turn.x(), turn.y(), turn.z(), turn.w();
    const auto poses = generator.generate(start, end);
    ASSERT_EQ(poses.size(), plan.size());
    EXPECT_LT((poses.back().head<3>() - end.head<3>()).norm(), 1e-15);
    EXPECT_LT(Eigen::Quaterniond(poses.back()[6], poses.back()[3], poses.back()[4], poses.back()[5])
                  .angularDistance(turn),
              1e-12);
  }
  EXPECT_NO_THROW(check_line_limits(generator, period));
}

std::string limit_name(double value) {
  std::string text = ::testing::PrintToString(value);
  std::replace(text.begin(), text.end(), '.', '_');
  return text;
}

INSTANTIATE_TEST_SUITE_P(Lines, OrdinaryTrapezoidLimits,
                         ::testing::Combine(::testing::Values(0.01, 0.05, 0.2, 1.0),
                                            ::testing::Values(0.5, 10.0, 150.0, 200.0),
                                            ::testing::Values(0.002, 0.005, 0.02)),
                         [](const auto& info) {
                           return "V" + limit_name(std::get<0>(info.param)) + "A" +
                                  limit_name(std::get<1>(info.param)) + "Dt" +
                                  limit_name(std::get<2>(info.param));
                         });

TEST(TrapezoidalMotionPlan, CountsSamplesWithoutTolerance) {
  // A 0.07 s acceleration at 0.01 s: 0.07 / 0.01 = 7.000000000000001 gives 8 samples, the
  // eighth at the phase's end, repeating the cruise's first value up to rounding.
  const auto values = make_motion_plan(1.0, 0, 0, 0.07, 1.0, 0, 0.01);
  ASSERT_GT(values.size(), 9u);
  EXPECT_NEAR(values[7], values[8], 1e-12);
  EXPECT_GT(values[7] - values[6], 1e-6);
}

TEST(TrapezoidalMotionPlan, ShortMovesRunFromZeroToOneWithoutJumps) {
  // Too short to reach v_max: the acceleration and deceleration meet at a lower peak speed.
  struct Case {
    double arc_length, v_start, v_end;
  };
  for (const auto& c : {Case{0.1, 0, 0}, Case{0.05, 0.1, 0}, Case{0.05, 0, 0.1},
                        Case{0.2, 0.2, 0.1}, Case{1e-9, 0, 0}}) {
    SCOPED_TRACE(::testing::Message()
                 << "L " << c.arc_length << " v " << c.v_start << "/" << c.v_end);
    const double period = 0.01, a_max = 1.0, v_max = 0.5;
    const auto values = make_motion_plan(c.arc_length, c.v_start, c.v_end, v_max, a_max, 0, period);
    ASSERT_GE(values.size(), 2u);
    EXPECT_DOUBLE_EQ(values.front(), 0.0);
    const double v_peak =
        std::sqrt(a_max * c.arc_length + 0.5 * (c.v_start * c.v_start + c.v_end * c.v_end));
    const double one_step = v_peak * period / c.arc_length;
    EXPECT_LT(v_peak, v_max);
    EXPECT_NEAR(values.back(), 1.0, 1e-12);
    for (std::size_t i = 1; i < values.size(); ++i) {
      EXPECT_GE(values[i] - values[i - 1], -1e-12) << "value " << i;
      EXPECT_LE(values[i] - values[i - 1], one_step + 1e-12) << "value " << i;
    }
  }
}

TEST(TrapezoidalMotionPlan, DegenerateArguments) {
  EXPECT_TRUE(make_motion_plan(0.0, 0, 0, 0.5, 1.0, 0, 0.1).empty());
  // Division by zero shows when the first value is asked for, not at the call.
  auto no_acceleration = trapezoidal_motion_plan(1.0, 0, 0, 0.5, 0.0, 0.1);
  EXPECT_THAT([&] { no_acceleration.next(); },
              ThrowsMessage<std::domain_error>("float division by zero"));
  auto no_period = trapezoidal_motion_plan(1.0, 0, 0, 0.5, 1.0, 0.0);
  EXPECT_THROW(no_period.next(), std::domain_error);
  EXPECT_THROW(make_motion_plan(1.0, 0, 0, 0.5, 0.0, 0, 0.1), std::domain_error);
}

TEST(MotionPlans, CollectedPlansAreBounded) {
  EXPECT_THROW(make_motion_plan(1.0, 0, 0, 0.5, 1.0, 0, 0.1, PlanLimits{25}), PlanTooLong);
  EXPECT_EQ(make_motion_plan(1.0, 0, 0, 0.5, 1.0, 0, 0.1, PlanLimits{26}).size(), 26u);
  EXPECT_THROW(make_motion_plan(1.0, 0, 0, 0.5, 1.0, 2.0, 0.001, PlanLimits{100}), PlanTooLong);
}

// A jerk-limited plan is refused from its duration when that puts it far past the bound, and
// counted sample by sample near it: the bound is exact either way, and a runaway request (a
// speed of a micrometre per second) is refused with the same text.
TEST(MotionPlans, JerkLimitedPlansAreBoundedExactly) {
  const struct {
    double arc_length, v_max, a_max, j_max, period;
  } cases[] = {{1.0, 0.5, 1.0, 2.0, 0.01},
               {0.02, 0.2, 10.0, 50.0, 0.01},
               {0.4, 0.2, 1.0, 3.0, 0.0025},
               {2.0, 0.05, 0.3, 0.5, 0.005}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arc_length);
    auto lazy = s_curve_motion_plan(c.arc_length, 0, 0, c.v_max, c.a_max, c.j_max, c.period);
    const std::size_t n = collect(lazy, 1'000'000).size();
    // About one sample per period of the duration: what the early refusal rests on.
    EXPECT_NEAR(static_cast<double>(n), lazy.duration() / c.period, 1.0);
    const auto plan = [&](std::size_t bound) {
      return make_motion_plan(c.arc_length, 0, 0, c.v_max, c.a_max, c.j_max, c.period,
                              PlanLimits{bound});
    };
    EXPECT_EQ(plan(n).size(), n);
    EXPECT_THAT([&] { plan(n - 1); },
                ThrowsMessage<PlanTooLong>("A plan holds more than " + std::to_string(n - 1) +
                                           " samples."));
    EXPECT_THROW(plan(n / 2), PlanTooLong);
  }
  EXPECT_THAT([] { make_motion_plan(0.02, 0, 0, 1e-6, 1.0, 50.0, 0.01); },
              ThrowsMessage<PlanTooLong>("A plan holds more than 1000000 samples."));
}

TEST(SCurveMotionPlan, NormalisesPositionsNotVelocitiesAndStopsShortOfTheEnd) {
  const double arc_length = 2.0, v_max = 0.5, a_max = 1.0, j_max = 2.0, period = 0.01;
  auto lazy = s_curve_motion_plan(arc_length, 0, 0, v_max, a_max, j_max, period);
  std::vector<std::pair<double, double>> pairs = collect(lazy, 100000);
  ASSERT_GT(pairs.size(), 10u);
  EXPECT_GT(pairs.front().first, 0.0) << "the first sample is one period into the move";
  EXPECT_LE(pairs.back().first, 1.0);
  EXPECT_GT(pairs.back().first, 1.0 - v_max * period / arc_length);
  double top_speed = 0;
  for (const auto& [position, velocity] : pairs) top_speed = std::max(top_speed, velocity);
  EXPECT_NEAR(top_speed, v_max, 1e-6) << "velocities stay in length per second";

  const auto plan = make_motion_plan(arc_length, 0, 0, v_max, a_max, j_max, period);
  ASSERT_EQ(plan.size(), pairs.size());
  for (std::size_t i = 0; i < plan.size(); ++i) EXPECT_EQ(plan[i], pairs[i].first);
}

TEST(GenerateTrajectory, ChecksLengthsOnTheFirstRequest) {
  std::vector<double> one{0.0}, two{0.0, 0.0};
  auto sequence = generate_trajectory(two, two, two, two, two, two, two, two, one, 0.01);
  EXPECT_THAT([&] { sequence.next(); },
              ThrowsMessage<std::invalid_argument>("All input lists must have the same length."));
  EXPECT_FALSE(sequence.next().has_value());
}

TEST(GenerateTrajectory, EndsQuietlyWithoutMotionOrOnAnErrorResult) {
  using velmora_ffi::ruckig::Result;
  const std::vector<double> z{0.0, 0.0}, limit{1.0, 1.0};
  auto at_rest = generate_trajectory(z, z, z, z, z, z, limit, limit, limit, 0.01);
  EXPECT_EQ(at_rest.result(), Result::Working) << "nothing run yet";
  EXPECT_FALSE(at_rest.next().has_value()) << "start equals target: no sample";
  EXPECT_EQ(at_rest.result(), Result::Finished);
  // A target speed above the limit is refused by the generator with an error result.
  auto refused = generate_trajectory(z, z, z, {1.0, 1.0}, {2.0, 0.0}, z, limit, limit, limit, 0.01);
  EXPECT_FALSE(refused.next().has_value());
  EXPECT_EQ(refused.result(), Result::ErrorInvalidInput) << "told apart from the end";
  auto empty = generate_trajectory({}, {}, {}, {}, {}, {}, {}, {}, {}, 0.01);
  EXPECT_FALSE(empty.next().has_value());
  EXPECT_EQ(empty.result(), Result::Finished);
  auto bad_period = generate_trajectory(z, z, z, limit, z, z, limit, limit, limit, 0.0);
  EXPECT_THROW(bad_period.next(), velmora_ffi::ruckig::RuckigError);
}

// The jerk-limited plan of a 2 cm line under limits up to the largest double. Every limit ruckig
// plans with gives values that rise to within a period of the end; the others throw
// TrajectoryError instead of a plan that stops short of it (a jerk limit of the largest double
// gave no value at all). Whether ruckig can plan depends on the limits together: three limits of
// 1e20, each planned alone, are not.
struct SCurveLimitCase {
  std::string name;
  double v_max, a_max, j_max;
  bool planned;  // else refused
};

void PrintTo(const SCurveLimitCase& c, std::ostream* os) { *os << c.name; }

class SCurveLimitTable : public ::testing::TestWithParam<SCurveLimitCase> {};

TEST_P(SCurveLimitTable, RisesToTheEndOrThrows) {
  const auto& c = GetParam();
  constexpr double kLength = 0.02, kPeriod = 0.005;
  if (c.planned) {
    const auto plan = make_motion_plan(kLength, 0, 0, c.v_max, c.a_max, c.j_max, kPeriod);
    ASSERT_FALSE(plan.empty());
    for (const double value : plan) {
      ASSERT_TRUE(value >= 0.0 && value <= 1.0) << value;
    }
    EXPECT_GT(plan.back(), 0.99);
  } else {
    EXPECT_THAT([&] { make_motion_plan(kLength, 0, 0, c.v_max, c.a_max, c.j_max, kPeriod); },
                ThrowsMessage<TrajectoryError>(
                    HasSubstr("the trajectory generator cannot plan this motion")));
    auto lazy = s_curve_motion_plan(kLength, 0, 0, c.v_max, c.a_max, c.j_max, kPeriod);
    EXPECT_THROW(lazy.next(), TrajectoryError);
  }
}

constexpr double kLargest = std::numeric_limits<double>::max();

INSTANTIATE_TEST_SUITE_P(
    HugeLimits, SCurveLimitTable,
    ::testing::Values(SCurveLimitCase{"Velocity1e20", 1e20, 10, 50, true},
                      SCurveLimitCase{"Velocity1e300", 1e300, 10, 50, true},
                      SCurveLimitCase{"VelocityLargest", kLargest, 10, 50, true},
                      SCurveLimitCase{"Acceleration1e20", 5, 1e20, 50, true},
                      SCurveLimitCase{"Acceleration1e300", 5, 1e300, 50, true},
                      SCurveLimitCase{"AccelerationLargest", 5, kLargest, 50, true},
                      SCurveLimitCase{"Jerk1e20", 5, 10, 1e20, true},
                      SCurveLimitCase{"Jerk1e300", 5, 10, 1e300, true},
                      SCurveLimitCase{"JerkLargest", 5, 10, kLargest, false},
                      SCurveLimitCase{"All1e20", 1e20, 1e20, 1e20, false}),
    [](const auto& info) { return info.param.name; });

TEST(GenerateTrajectory, EverySampleKeepsItsLimitsAndTheLastIsOnePeriodShort) {
  const std::vector<double> start{0.0, 1.0, -0.5}, start_v{0.0, 0.3, 0.0};
  const std::vector<double> target{1.2, -0.4, -0.5 + 1e-3};
  const std::vector<double> v_max{0.8, 0.6, 1.0}, a_max{2.0, 1.5, 3.0}, j_max{5.0, 4.0, 20.0};
  const double period = 0.005;
  std::vector<double> zero(3, 0.0);
  auto sequence =
      generate_trajectory(start, start_v, zero, target, zero, zero, v_max, a_max, j_max, period);
  std::vector<TrajectorySample> samples;
  while (auto sample = sequence.next()) samples.push_back(*sample);
  ASSERT_GT(samples.size(), 100u);
  std::vector<std::vector<double>> velocities;
  for (const auto& s : samples) velocities.push_back(s.velocities);
  testing::expect_within_limits(velocities, start_v, v_max, a_max, j_max, period);
  EXPECT_NE(samples.front().positions[0], start[0]) << "the start state is not a sample";
  for (std::size_t axis = 0; axis < 3; ++axis) {
    EXPECT_NEAR(samples.back().positions[axis], target[axis], v_max[axis] * period);
  }
}

struct SlerpCase {
  std::string name;
  Eigen::Vector4d q1, q2;
  double t;
  Eigen::Vector4d expected;
};

class SlerpTable : public ::testing::TestWithParam<SlerpCase> {};

TEST_P(SlerpTable, Interpolates) {
  const auto& c = GetParam();
  const Eigen::Vector4d result = slerp(c.q1, c.q2, c.t);
  EXPECT_TRUE(result.isApprox(c.expected, 1e-12) || (result - c.expected).norm() < 1e-12)
      << result.transpose() << " vs " << c.expected.transpose();
}

const Eigen::Vector4d kQ{0.1, -0.3, 0.5, std::sqrt(1 - 0.01 - 0.09 - 0.25)};
const Eigen::Vector4d kX{1, 0, 0, 0};
const Eigen::Vector4d kW{0, 0, 0, 1};

INSTANTIATE_TEST_SUITE_P(
    Cases, SlerpTable,
    ::testing::Values(SlerpCase{"Identical", kQ, kQ, 0.37, kQ},
                      SlerpCase{"Antipodal", kQ, -kQ, 0.37, kQ},
                      SlerpCase{"OrthogonalHalfway", kW, kX, 0.5, (kW + kX) / std::sqrt(2.0)},
                      SlerpCase{"Start", kW, kQ, 0.0, kW}, SlerpCase{"End", kW, kQ, 1.0, kQ},
                      SlerpCase{"EndOfTheShorterArc", kW, -kQ, 1.0, kQ},
                      SlerpCase{"ExtrapolatesOnTheArc", kW, kX, 2.0, -kW}),
    [](const auto& info) { return info.param.name; });

TEST(Slerp, NearlyEqualInputsBlendLinearlyWithoutRenormalising) {
  const Eigen::Vector4d q1 = kQ;
  Eigen::Vector4d q2 = kQ;
  q2[0] += 1e-8;
  q2.normalize();
  const Eigen::Vector4d mid = slerp(q1, q2, 0.5);
  EXPECT_TRUE(mid.isApprox(0.5 * (q1 + q2), 1e-15));
  EXPECT_LE(mid.norm(), 1.0);
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1::robot_operation
