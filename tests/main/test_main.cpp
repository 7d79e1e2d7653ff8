// The single-process program's two jobs: the control job at the very period debug mode was
// given (the configured one or the framework's default), the communication job at its own; a
// refused debug mode leaves the scheduler without a control job.
#include "velmora_qvx/main/main.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/log_capture.hpp"
#include "velmora_core/config.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/robot_interface.hpp"
#include "velmora_core/robot_torvi.hpp"
#include "velmora_qvx/control_system/zd_control_system_qv.hpp"

namespace velmora_qvx::main {
namespace {

using namespace velmora_core;
using control_system::ControlSystemQV;

class CountingRobot : public RobotTORVI {
 public:
  std::atomic<int> ticks{0};
  FunctionResult control_loop_update_state() override {
    ++ticks;
    return FunctionResult::SUCCESS;
  }
};

struct MainJobs : ::testing::Test {
  std::shared_ptr<CountingRobot> robot;
  bool build_robot = true;
  std::shared_ptr<sdk::ManualClock> clock = std::make_shared<sdk::ManualClock>();

  void SetUp() override {
    HardwareInterface::get().set_instance(std::make_shared<Hardware>(nullptr));
    RobotInterface::get().reset();
    ControlSystemQV::get().reset();
    RobotInterface::get().set_robot_selection([this] {
      if (!build_robot) return;
      robot = RobotTORVI::create<CountingRobot>();
      RobotInterface::get().instance = robot;
    });
  }
  void TearDown() override {
    ControlSystemQV::get().reset();
    RobotInterface::get().reset();
    HardwareInterface::get().set_instance(nullptr);
    gl_config().clear();
  }

  // Control ticks in one virtual second of the scheduler, both ends included.
  int ticks_in_one_second(sdk::FixedRateScheduler& scheduler) {
    std::stop_source stop;
    bool first = true;
    scheduler.schedule(
        [&] {
          if (!first) stop.request_stop();
          first = false;
        },
        std::chrono::seconds(1));
    scheduler.run(stop.get_token());
    return robot->ticks.load();
  }
};

TEST_F(MainJobs, RunTheControlJobAtThePeriodDebugModeWasGiven) {
  struct Case {
    const char* yaml;
    double period;
    int ticks;  // in one second, the first at time 0
  };
  for (const Case& c :
       {Case{"sensor_usb_imu: {usb: []}\n", ControlSystemPeriod::DEFAULT_CTRL_PERIOD, 401},
        Case{"robot: {control_period: 0.01}\n", 0.01, 101}}) {
    SCOPED_TRACE(c.yaml);
    TearDown();
    gl_config().load_string(c.yaml);
    SetUp();
    sdk::FixedRateScheduler scheduler(clock);
    velmora_test::LogCapture log("DEBUG", "%v");
    ASSERT_EQ(schedule_control_init(scheduler), FunctionResult::SUCCESS);
    EXPECT_EQ(ControlSystemQV::get().control_period, c.period);
    EXPECT_EQ(ControlSystemQV::get().deploy_mode, DeployMode::DEVELOPER_MODE);
    EXPECT_EQ(ticks_in_one_second(scheduler), c.ticks);
    EXPECT_TRUE(log.contains("schedule_control start..."));
  }
}

TEST_F(MainJobs, ARefusedDebugModeSchedulesNoControlJob) {
  build_robot = false;
  sdk::FixedRateScheduler scheduler(clock);
  velmora_test::LogCapture log("ERROR", "%v");
  EXPECT_EQ(schedule_control_init(scheduler), FunctionResult::FAIL);
  EXPECT_EQ(log.count("main thread_robot_control ControlSystem().debug_mode failed!!!"), 1u);
  // Only the communication job runs then: it finds no robot and does nothing.
  EXPECT_EQ(schedule_communication_init(scheduler), FunctionResult::SUCCESS);
  std::stop_source stop;
  scheduler.schedule([&] { stop.request_stop(); }, std::chrono::seconds(1));
  EXPECT_NO_THROW(scheduler.run(stop.get_token()));
}

TEST_F(MainJobs, TheCommunicationSetUpLogsAtDebugLevelAndTouchesNoRobot) {
  sdk::FixedRateScheduler scheduler(clock);
  velmora_test::LogCapture log("DEBUG", "%v");
  EXPECT_EQ(schedule_communication_init(scheduler), FunctionResult::SUCCESS);
  EXPECT_TRUE(log.has(base::LoggerLevel::DEBUG, "schedule_communication start..."));
  EXPECT_FALSE(robot);
}

}  // namespace
}  // namespace velmora_qvx::main
