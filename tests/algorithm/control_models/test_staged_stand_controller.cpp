// The staged stand engine through every named stand model: call sequence, move timing, log
// lines, stage overrides and the errors a caller can make.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "velmora_qvx/algorithm/qv1/lower_limb/zd_algorithm_qv1_lower_limb.hpp"
#include "velmora_qvx/algorithm/qv1/nohla/zd_algorithm_qv1_nohla_stand.hpp"
#include "velmora_qvx/algorithm/qv1/nowhla/zd_algorithm_qv1_nowhla.hpp"
#include "velmora_qvx/algorithm/qv1/simple/zd_algorithm_qv1_simple.hpp"
#include "velmora_qvx/algorithm/qv1/zd_algorithm_qv1_stand.hpp"
#include "velmora_qvx/algorithm/qv2/nohla/zd_algorithm_qv2_nohla_stand.hpp"
#include "velmora_qvx/algorithm/qv2/zd_algorithm_qv2_stand.hpp"
#include "velmora_qvx/algorithm/qvmini1/zd_algorithm_qvmini1_stand.hpp"
#include "velmora_qvx/algorithm/qvtiny1/zd_algorithm_qvtiny1_stand.hpp"

namespace {

using namespace velmora_qvx::algorithm;
using velmora_core::ActuatorControlMode;
using velmora_core::AlgorithmStage;
using velmora_core::FunctionResult;
using velmora_core::JointControlMode;
using velmora_core::RobotWorkSpace;
using velmora_core::StandCommand;
using velmora_core::StandMeasurement;
using velmora_core::StandSettings;
// Message-only lines at INFO and above unless told otherwise.
struct LogCapture : velmora_test::LogCapture {
  explicit LogCapture(const char* level = "INFO") : velmora_test::LogCapture(level, "%v") {}
};

const int kServoOn = static_cast<int>(ActuatorControlMode::SERVO_ON);
const int kPosition = static_cast<int>(JointControlMode::POSITION);

struct StandCase {
  std::string name;
  std::function<std::unique_ptr<StagedStandController>(double dt)> make;
  std::vector<double> stand_pose;
  int counted_calls;  // 0: timed by accumulated time; otherwise the fixed number of move calls
};

template <class Model>
std::function<std::unique_ptr<StagedStandController>(double)> timed() {
  return [](double dt) { return std::make_unique<Model>(StandSettings{.dt = dt}); };
}

const std::vector<double> kQV1Stand{0.0,     0.0,    -0.2618, 0.5236, -0.2618, 0.0,  0.0, 0.0,
                                    -0.2618, 0.5236, -0.2618, 0.0,    0.0,     0.0,  0.0, 0.0,
                                    0.0,     0.0,    0.0,     0.2,    0.0,     -0.3, 0.0, 0.0,
                                    0.0,     0.0,    -0.2,    0.0,    -0.3,    0.0,  0.0, 0.0};

std::vector<StandCase> stand_cases() {
  return {
      {"QV1WholeBody", timed<qv1::AlgorithmQV1StandControlModel>(), kQV1Stand, 0},
      {"QV1Nohla",
       timed<qv1::nohla::AlgorithmQV1NohlaStandControlModel>(),
       {0.0, 0.0, -0.5236, 1.0472, -0.5236, 0.0, 0.0,  0.0, -0.5236, 1.0472, -0.5236, 0.0,
        0.0, 0.0, 0.0,     0.0,    0.3,     0.0, -0.3, 0.0, -0.3,    0.0,    -0.3},
       0},
      {"QV1LowerLimb",
       timed<qv1::lower_limb::AlgorithmQV1LowerLimbStandControlModel>(),
       {0.0, 0.0, -0.2618, 0.5236, -0.2618, 0.0, 0.0, 0.0, -0.2618, 0.5236, -0.2618, 0.0},
       0},
      {"QV1Simple",
       timed<qv1::simple::AlgorithmQV1SimpleStandControlModel>(),
       {0.0, 0.0, -0.2618, 0.5236, -0.2618, 0.0, 0.0, -0.2618, 0.5236, -0.2618},
       0},
      {"QV1Nowhla",
       [](double) { return std::make_unique<qv1::nowhla::AlgorithmQV1NowhlaStandControlModel>(); },
       {0.0,     0.0, -0.2618, 0.5236, -0.2618, 0.0,  0.0, 0.0,  -0.2618, 0.5236,
        -0.2618, 0.0, 0.0,     0.2,    0.0,     -0.3, 0.0, -0.2, 0.0,     -0.3},
       100},
      {"QV2WholeBody",
       timed<qv2::AlgorithmQV2StandControlModel>(),
       {0.0, 0.0, 0.0, 0.0,  0.0, 0.0, 0.0, 0.0, 0.0,  0.0, 0.0,  0.0, 0.0, 0.0, 0.0,
        0.0, 0.2, 0.0, -0.3, 0.0, 0.0, 0.0, 0.0, -0.2, 0.0, -0.3, 0.0, 0.0, 0.0},
       0},
      {"QVMini1WholeBody",
       timed<qvmini1::AlgorithmQVMini1StandControlModel>(),
       {0.0,     0.0, -0.2618, 0.5236, -0.2618, 0.0,  0.0, 0.0, -0.2618, 0.5236,
        -0.2618, 0.0, 0.0,     0.0,    0.0,     0.0,  0.2, 0.0, -0.3,    0.0,
        0.0,     0.0, 0.0,     -0.2,   0.0,     -0.3, 0.0, 0.0, 0.0},
       0},
      {"QVTiny1WholeBody",
       timed<qvtiny1::AlgorithmQVTiny1StandControlModel>(),
       {0.0,     0.0, -0.2618, 0.5236, -0.2618, 0.0,  0.0, 0.0, -0.2618, 0.5236,
        -0.2618, 0.0, 0.0,     0.0,    0.0,     0.0,  0.2, 0.0, -0.3,    0.0,
        0.0,     0.0, 0.0,     -0.2,   0.0,     -0.3, 0.0, 0.0, 0.0},
       0},
      {"QV2Nohla",
       timed<qv2::nohla::AlgorithmQV1NohlaStandControlModel>(),
       {0.0, 0.0, -0.5236, 1.0472, -0.5236, 0.0,  0.0, 0.0,  -0.5236, 1.0472, -0.5236,
        0.0, 0.0, 0.0,     0.3,    0.0,     -0.3, 0.0, -0.3, 0.0,     -0.3},
       0},
  };
}

// A pose of n joints, different for each seed, within +-1 rad.
std::vector<double> pose(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> q(n);
  for (auto& v : q) v = u(gen);
  return q;
}

StandCommand call(StagedStandController& m, const std::vector<double>& q,
                  const std::vector<double>& dq = {}) {
  StandCommand out;
  EXPECT_EQ(m.run({.joint_measured_position_urdf = q, .joint_measured_velocity_urdf = dq}, out),
            FunctionResult::SUCCESS);
  return out;
}

void PrintTo(const StandCase& c, std::ostream* os) { *os << c.name; }

class StandSequence : public ::testing::TestWithParam<StandCase> {};

// The whole sequence at a 0.01 s period: switch-on, capture, the move, the exact stand pose,
// the hold; the log lines of the move (one a tick, the tenths at info level) and the finish.
TEST_P(StandSequence, RunsSwitchOnCaptureMoveFinishAndHold) {
  const auto& c = GetParam();
  auto model = c.make(0.01);
  const std::size_t n = c.stand_pose.size();
  ASSERT_EQ(model->num_of_joints, static_cast<int>(n));
  EXPECT_EQ(model->joint_target_position, c.stand_pose);
  EXPECT_EQ(model->stage, AlgorithmStage::STAGE_INIT);
  LogCapture log("TRACE");
  LogCapture progress("INFO");

  const auto first = pose(n, 1);
  auto out = call(*model, first);
  EXPECT_EQ(out.work_space, RobotWorkSpace::ACTUATOR_SPACE);
  EXPECT_EQ(out.control_mode, std::vector<int>(n, kServoOn));
  EXPECT_EQ(out.joint_pd_control_target, first);
  EXPECT_EQ(model->output_joint_position, std::vector<double>(n, 0.0));
  EXPECT_EQ(model->stage, AlgorithmStage::STAGE_START);

  const auto p = pose(n, 2);
  out = call(*model, p);
  EXPECT_EQ(out.work_space, RobotWorkSpace::JOINT_SPACE);
  EXPECT_EQ(out.control_mode, std::vector<int>(n, kPosition));
  EXPECT_EQ(out.joint_pd_control_target, p);
  EXPECT_EQ(model->stage, AlgorithmStage::STAGE_PROCESS_01);

  // The move: later measured poses change nothing; ratio k / (number of move calls).
  const int move_calls = c.counted_calls ? c.counted_calls : 200;
  const double step = c.counted_calls ? 0.01 : 0.005;
  for (int k = 0; k < move_calls; ++k) {
    ASSERT_EQ(model->stage, AlgorithmStage::STAGE_PROCESS_01) << "move call " << k;
    out = call(*model, pose(n, 100 + k), pose(n, 500 + k));
    EXPECT_EQ(out.work_space, RobotWorkSpace::JOINT_SPACE);
    for (std::size_t i = 0; i < n; ++i) {
      const double expected = p[i] + (c.stand_pose[i] - p[i]) * (k * step);
      ASSERT_NEAR(out.joint_pd_control_target[i], expected, 1e-12) << "call " << k;
    }
    EXPECT_EQ(out.joint_pd_control_target, model->output_joint_position);
  }
  EXPECT_EQ(model->stage, AlgorithmStage::STAGE_PROCESS_02);

  out = call(*model, pose(n, 3));
  EXPECT_EQ(out.joint_pd_control_target, c.stand_pose);
  EXPECT_EQ(model->stage, AlgorithmStage::STAGE_FINISH);
  out = call(*model, pose(n, 4));
  EXPECT_EQ(out.work_space, RobotWorkSpace::JOINT_SPACE);
  EXPECT_EQ(out.control_mode, std::vector<int>(n, kPosition));
  EXPECT_EQ(out.joint_pd_control_target, c.stand_pose);

  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(move_calls + 1));
  const char* blank = c.counted_calls ? " " : "";
  EXPECT_EQ(lines.front(), std::string("motion_ratio = 0.0") + blank + "%");
  EXPECT_EQ(lines[move_calls / 2], std::string("motion_ratio = 50.0") + blank + "%");
  EXPECT_EQ(lines[move_calls - 1],
            std::string(c.counted_calls ? "motion_ratio = 99.0 %" : "motion_ratio = 99.5%"));
  EXPECT_EQ(lines.back(), "motion_ratio = 100.0% Algorithm Finish!");

  // At info level the move says only where it enters a new tenth, then the finish.
  std::vector<std::string> tenths;
  for (int t = 0; t < 10; ++t) {
    tenths.push_back("motion_ratio = " + std::to_string(10 * t) + ".0" + blank + "%");
  }
  tenths.push_back("motion_ratio = 100.0% Algorithm Finish!");
  EXPECT_EQ(progress.lines(), tenths);
}

// Started from an arbitrary pose, the joints reach the stand pose within the stage time (2.0 s
// plus the switch-on, capture and finish ticks) and never leave the line between the two poses.
TEST_P(StandSequence, ReachesStandPoseFromAnyPoseWithinItsStageTime) {
  const auto& c = GetParam();
  const double dt = 0.0025;
  auto model = c.make(dt);
  const std::size_t n = c.stand_pose.size();
  LogCapture quiet("CRITICAL");
  const int budget = (c.counted_calls ? c.counted_calls : static_cast<int>(2.0 / dt) + 1) + 3;
  const auto start = pose(n, 7);
  call(*model, start);
  StandCommand out;
  double previous_distance = std::numeric_limits<double>::infinity();
  int calls = 1;
  while (model->stage != AlgorithmStage::STAGE_FINISH && calls < budget + 1) {
    out = call(*model, start);
    ++calls;
    double distance = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      distance = std::max(distance, std::abs(out.joint_pd_control_target[i] - c.stand_pose[i]));
    }
    ASSERT_LE(distance, previous_distance + 1e-12) << "the move must approach the stand pose";
    previous_distance = distance;
  }
  EXPECT_EQ(model->stage, AlgorithmStage::STAGE_FINISH);
  EXPECT_LE(calls, budget);
  EXPECT_EQ(out.joint_pd_control_target, c.stand_pose);
}

// Stage values written by an owner: an unknown stage returns the stored outputs and goes back to
// the capture; STAGE_INIT after the finish switches on again and moves from the pose measured at
// the call after it.
TEST_P(StandSequence, OwnerWrittenStagesRestartTheSequence) {
  const auto& c = GetParam();
  auto model = c.make(0.5);
  const std::size_t n = c.stand_pose.size();
  LogCapture quiet("CRITICAL");

  model->stage = AlgorithmStage::STAGE_RUN;
  auto out = call(*model, pose(n, 1));
  EXPECT_EQ(out.work_space, RobotWorkSpace::NONE);
  EXPECT_EQ(out.control_mode, std::vector<int>(n, 0));
  EXPECT_EQ(out.joint_pd_control_target, std::vector<double>(n, 0.0));
  EXPECT_EQ(model->stage, AlgorithmStage::STAGE_START);
  const auto held = pose(n, 2);
  EXPECT_EQ(call(*model, held).joint_pd_control_target, held);

  while (model->stage != AlgorithmStage::STAGE_FINISH) call(*model, held);
  model->stage = AlgorithmStage::STAGE_INIT;
  out = call(*model, pose(n, 3));
  EXPECT_EQ(out.work_space, RobotWorkSpace::ACTUATOR_SPACE);
  const auto again = pose(n, 4);
  EXPECT_EQ(call(*model, again).joint_pd_control_target, again);
  EXPECT_EQ(call(*model, pose(n, 5)).joint_pd_control_target, again)
      << "the new move starts from the pose captured after the switch-on";
}

// A measured vector of the wrong length fails the call and changes nothing.
TEST_P(StandSequence, WrongLengthFailsWithoutChangingTheModel) {
  const auto& c = GetParam();
  auto model = c.make(0.01);
  const std::size_t n = c.stand_pose.size();
  LogCapture errors("ERROR");
  const std::vector<double> good = pose(n, 1);
  call(*model, good);
  call(*model, good);
  StandCommand out;
  out.work_space = RobotWorkSpace::NONE;
  const std::vector<double> short_pose(n - 1, 0.0);
  EXPECT_EQ(model->run(StandMeasurement{.joint_measured_position_urdf = short_pose,
                                        .joint_measured_velocity_urdf = {}},
                       out),
            FunctionResult::FAIL);
  EXPECT_EQ(out.work_space, RobotWorkSpace::NONE);
  EXPECT_TRUE(out.joint_pd_control_target.empty());
  EXPECT_EQ(model->stage, AlgorithmStage::STAGE_PROCESS_01);
  EXPECT_EQ(model->motion_t, 0.0);
  ASSERT_EQ(errors.lines().size(), 1u);
  EXPECT_NE(errors.lines()[0].find(std::to_string(n)), std::string::npos) << errors.lines()[0];
}

INSTANTIATE_TEST_SUITE_P(StandModels, StandSequence, ::testing::ValuesIn(stand_cases()),
                         [](const auto& info) { return info.param.name; });

// How many move calls a period gives: the time accumulates by repeated addition and the move
// ends once it is strictly past 2.0 s, so a period that lands exactly on 2.0 adds a call with
// ratio 1.0.
TEST(StandTiming, MoveCallsFollowTheAccumulatedTime) {
  struct Row {
    double dt;
    int move_calls;
    const char* last_log;
    double last_ratio;
  };
  const Row rows[] = {
      {0.01, 200, "motion_ratio = 99.5%", 0.995},
      {0.0025, 801, "motion_ratio = 100.0%", 800 * 0.0025 / 2.0},
      {0.5, 5, "motion_ratio = 100.0%", 1.0},
      {0.001, 2001, "motion_ratio = 100.0%", 1.0},
      {0.003, 667, "motion_ratio = 99.9%", 0.999},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dt);
    qv1::AlgorithmQV1StandControlModel model({.dt = row.dt});
    LogCapture log("TRACE");
    const std::vector<double> q(32, 0.1);
    call(model, q);
    call(model, q);
    int moves = 0;
    while (model.stage == AlgorithmStage::STAGE_PROCESS_01) {
      call(model, q);
      ++moves;
    }
    EXPECT_EQ(moves, row.move_calls);
    EXPECT_NEAR(model.motion_ratio, row.last_ratio, 1e-9);
    EXPECT_EQ(model.motion_t, model.motion_period);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(row.move_calls));
    EXPECT_EQ(lines.back(), row.last_log);
  }
}

// The call-count model logs whole percentages, even where ratio x 100 is not exact.
TEST(StandTiming, CountedMoveLogsWholePercentages) {
  qv1::nowhla::AlgorithmQV1NowhlaStandControlModel model;
  LogCapture log("TRACE");
  const std::vector<double> q(20, 0.0);
  for (int i = 0; i < 102; ++i) call(model, q);
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines[57], "motion_ratio = 57.0 %");
  EXPECT_EQ(lines[29], "motion_ratio = 29.0 %");
  EXPECT_EQ(model.transform_move_count, 100);
}

// The period comes from the owner: zero, negative and non-finite periods are refused at
// construction, since a move timed by them would never end.
TEST(StandTiming, RefusesPeriodsThatNeverEndTheMove) {
  for (double dt : {0.0, -0.01, std::numeric_limits<double>::quiet_NaN(),
                    std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(dt);
    EXPECT_THROW(qv1::AlgorithmQV1StandControlModel({.dt = dt}), std::invalid_argument);
    EXPECT_THROW(qv2::AlgorithmQV2StandControlModel(StandSettings{}), std::invalid_argument);
  }
}

}  // namespace
