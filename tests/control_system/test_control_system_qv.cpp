// The AGV mode: a loop thread of its own drives the robot, alone, and only a calibrated one;
// it stops on request with the servos off.
#include "velmora_qvx/control_system/zd_control_system_qv.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "velmora_core/config.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/robot_interface.hpp"
#include "velmora_core/robot_torvi.hpp"
#include "velmora_qvx/robot/zd_robot_interface.hpp"
#include "velmora_qvx/sdk/control_system.hpp"

namespace velmora_qvx::control_system {
namespace {

using namespace velmora_core;
using namespace std::chrono_literals;

class StepRobot : public RobotTORVI {
 public:
  // What the loop found on its first tick, before anything of that tick ran.
  struct FirstTick {
    DeployMode deploy_mode;
    double control_period;
    FlagState flag_task_command_update;
  };

  bool calibrated = true;
  DeployMode mode_seen_by_prepare = DeployMode::SDK_MODE;

  bool home_calibrated() const override { return calibrated; }
  FunctionResult _prepare() override {
    mode_seen_by_prepare = deploy_mode;
    return FunctionResult::SUCCESS;
  }
  // Runs under the tick lock, like every step of a tick.
  FunctionResult control_loop_update_state() override {
    {
      std::lock_guard lock(mutex_);
      if (!first_tick_)
        first_tick_ = FirstTick{deploy_mode, control_period, flag_task_command_update};
    }
    return note("update_state");
  }
  FunctionResult control_loop_update_share() override { return note("update_share"); }
  FunctionResult control_loop_set_control(const ControlRecord*) override {
    return note("set_control");
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(mutex_);
    return steps_;
  }
  std::optional<FirstTick> first_tick() {
    std::lock_guard lock(mutex_);
    return first_tick_;
  }
  // Whether `n` steps ran within `timeout` (of real time: the loop runs on its own thread).
  bool wait_for_steps(std::size_t n, std::chrono::seconds timeout) {
    std::unique_lock lock(mutex_);
    return stepped_.wait_for(lock, timeout, [&] { return steps_.size() >= n; });
  }

 private:
  FunctionResult note(const char* step) {
    {
      std::lock_guard lock(mutex_);
      steps_.emplace_back(step);
    }
    stepped_.notify_all();
    return FunctionResult::SUCCESS;
  }
  std::mutex mutex_;
  std::condition_variable stepped_;
  std::vector<std::string> steps_;
  std::optional<FirstTick> first_tick_;
};

struct AgvMode : ::testing::Test {
  std::shared_ptr<StepRobot> robot;
  std::shared_ptr<sdk::ManualClock> clock = std::make_shared<sdk::ManualClock>();
  ControlSystemQV& cs = ControlSystemQV::get();
  bool build_robot = true;

  void SetUp() override {
    // The configured period is not the AGV loop's.
    gl_config().load_string("robot: {control_period: 0.01}\n");
    HardwareInterface::get().set_instance(std::make_shared<Hardware>(nullptr));
    RobotInterface::get().reset();
    cs.reset();
    cs.set_clock(clock);
    RobotInterface::get().set_robot_selection([this] {
      if (!build_robot) return;
      robot = RobotTORVI::create<StepRobot>();
      RobotInterface::get().instance = robot;
    });
  }
  void TearDown() override {
    cs.reset();
    cs.set_clock(sdk::monotonic_clock());
    RobotInterface::get().reset();
    HardwareInterface::get().set_instance(nullptr);
    gl_config().clear();
  }
};

TEST_F(AgvMode, IsTheOneControlSystemUnderEveryName) {
  EXPECT_EQ(&ControlSystem::get(), &cs);
  EXPECT_EQ(&sdk::ControlSystem::get(), &cs);
  EXPECT_EQ(&ControlSystemQV::get(), &cs);
}

TEST_F(AgvMode, WithoutARobotFailsAtOnceAndStartsNothing) {
  build_robot = false;
  ::testing::internal::CaptureStdout();
  const auto before = clock->now();
  EXPECT_EQ(cs.agv_mode(), FunctionResult::FAIL);
  EXPECT_EQ(clock->now(), before);  // no pause
  EXPECT_FALSE(cs.other_mode_running());
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("_mode_control_loop"), std::string::npos);
}

TEST_F(AgvMode, RefusesARobotWithoutHomeCalibration) {
  ASSERT_EQ(cs.check_robot_interface(), FunctionResult::SUCCESS);
  robot->calibrated = false;
  velmora_test::LogCapture log("ERROR", "%v");
  const auto before = clock->now();
  EXPECT_EQ(cs.agv_mode(), FunctionResult::FAIL);
  EXPECT_FALSE(cs.other_mode_running());
  EXPECT_EQ(clock->now(), before);
  EXPECT_NE(robot->deploy_mode, DeployMode::AGV_MODE);
  EXPECT_NE(robot->task_command, TaskMenuRobotBase::TASK_SERVO_ON);
  EXPECT_TRUE(log.has(base::LoggerLevel::ERROR, "no home calibration")) << log.text();
}

TEST_F(AgvMode, DrivesTheRobotAloneUntilStoppedThenServosOff) {
  velmora_test::LogCapture log("INFO", "%v");
  // The loop prints its first lines to standard output. Only its start runs under the capture:
  // a failed check inside a capture would be swallowed with the output.
  ::testing::internal::CaptureStdout();
  const auto before = clock->now();
  const FunctionResult started = cs.agv_mode();
  const auto paused = clock->now() - before;
  const bool ticking = started == FunctionResult::SUCCESS && robot->wait_for_steps(30, 20s);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(started, FunctionResult::SUCCESS) << out;
  ASSERT_TRUE(ticking) << "the loop ran " << robot->steps().size() << " steps\n" << out;
  EXPECT_GE(paused, ControlSystemQV::kAgvStartPause);
  EXPECT_TRUE(cs.other_mode_running());
  // The loop's own lines, on standard output in this order (log lines may come between).
  const auto rule = out.find(std::string(86, '=') + "\n");
  const auto period = out.find("\nthread_ agv _mode_control_loop period:  0.0025 s\n");
  const auto enter = out.find("\nthread_other_mode_control_loop enter loop\n");
  ASSERT_NE(enter, std::string::npos) << out;
  EXPECT_LT(rule, period);
  EXPECT_LT(period, enter);

  // The robot was brought up before the mode changed, so its calibration ran in a mode it knows.
  EXPECT_EQ(robot->mode_seen_by_prepare, DeployMode::DEFAULT);
  // The loop found the mode, its period and servo on commanded before its first tick. The flag
  // is consumed by that tick's algorithm step, so it is read where the loop reads it.
  const auto first = robot->first_tick();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->deploy_mode, DeployMode::AGV_MODE);
  EXPECT_EQ(first->control_period, 0.0025);
  EXPECT_EQ(first->flag_task_command_update, FlagState::SET);
  {
    std::lock_guard lock(robot->tick_mutex);
    EXPECT_EQ(robot->deploy_mode, DeployMode::AGV_MODE);
    EXPECT_EQ(robot->control_period, 0.0025);
  }
  // Nobody else drives the robot meanwhile.
  EXPECT_EQ(cs.robot_control_loop_run(), FunctionResult::FAIL);
  EXPECT_EQ(cs.debug_mode(0.0025), FunctionResult::FAIL);
  EXPECT_EQ(cs.agv_mode(), FunctionResult::FAIL);

  cs.stop_other_mode();
  EXPECT_FALSE(cs.other_mode_running());

  // Each tick: update state (and its share step), then output; servo on ran, servo off last.
  const auto steps = robot->steps();
  ASSERT_GE(steps.size(), 30u);
  ASSERT_EQ(steps.size() % 3, 0u);
  for (std::size_t k = 0; k + 3 <= steps.size(); k += 3) {
    EXPECT_EQ(steps[k], "update_state") << k;
    EXPECT_EQ(steps[k + 1], "update_share") << k;
    EXPECT_EQ(steps[k + 2], "set_control") << k;
  }
  const auto lines = log.lines();
  const auto on = std::find(lines.begin(), lines.end(), "servo on");
  ASSERT_NE(on, lines.end()) << log.text();
  EXPECT_NE(std::find(on, lines.end(), "servo off"), lines.end()) << log.text();
  // The robot is the control system's again.
  EXPECT_NE(robot->deploy_mode, DeployMode::AGV_MODE);
  EXPECT_EQ(cs.debug_mode(0.0025), FunctionResult::SUCCESS);
  EXPECT_EQ(cs.robot_control_loop_run(), FunctionResult::SUCCESS);
}

// Every reach of the control system installs the robot selection into a robot holder that has
// none: after a reset (a second server in one process begins there) the configured robot is
// selected again, while a selection already installed is kept, with whether it ran.
TEST(RobotSelectionInstall, ComesBackAfterTheHolderIsResetAndKeepsAnInstalledOne) {
  auto& holder = RobotInterface::get();
  holder.reset();
  ControlSystemQV::get();
  ASSERT_TRUE(holder.has_robot_selection());
  holder.reset();
  EXPECT_FALSE(holder.has_robot_selection());
  ControlSystemQV::get();
  ASSERT_TRUE(holder.has_robot_selection());
  // It is the robot selection again: a pair it does not accept is its error.
  gl_config().load_string("robot: {name: QV2, mechanism: T2}\n");
  EXPECT_THROW(holder.run_robot_selection_once(), robot::RobotSelectionError);

  int runs = 0;
  holder.set_robot_selection([&runs] { ++runs; });
  for (int i = 0; i < 2; ++i) {
    ControlSystemQV::get();
    holder.run_robot_selection_once();
  }
  EXPECT_EQ(runs, 1);
  holder.reset();
  gl_config().clear();
}

}  // namespace
}  // namespace velmora_qvx::control_system
