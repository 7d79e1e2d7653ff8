/*
 * Drives ControlSystem through robot selection, bring-up, single ticks and configuration loading,
 * using a robot that writes down each hook as it is called. The hardware, robot and control system
 * are process-wide objects, so the fixture puts in hardware without a device link, resets the
 * other two and registers a selection callback before each test, then clears them again. Setting a
 * mode selects the robot and brings it up, after which a loop run calls the hooks, whose recorded
 * order the tests compare.
 */
#include "velmora_core/control_system.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include "support/log_capture.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/log_capture.hpp"
#include "velmora_core/config.hpp"

#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/robot_interface.hpp"
#include "velmora_core/robot_torvi.hpp"

namespace velmora_core {
namespace {

class HookRobot : public RobotTORVI {
 public:
  std::vector<std::string> calls;
  // Copied inside _prepare, because deploy_mode may change afterwards and would no longer show
  // which mode was set when the robot was prepared.
  DeployMode mode_seen_by_prepare = DeployMode::DEFAULT;
  FunctionResult _init() override {
    calls.push_back("init");
    return FunctionResult::SUCCESS;
  }
  FunctionResult _prepare() override {
    calls.push_back("prepare");
    mode_seen_by_prepare = deploy_mode;
    return FunctionResult::SUCCESS;
  }
  FunctionResult _ready_state() override {
    calls.push_back("ready");
    return FunctionResult::SUCCESS;
  }
  FunctionResult control_loop_update_state() override {
    calls.push_back("update_state");
    return FunctionResult::SUCCESS;
  }
  FunctionResult control_loop_update_share() override {
    calls.push_back("update_share");
    return FunctionResult::SUCCESS;
  }
  FunctionResult control_loop_set_control(const ControlRecord* record) override {
    // Tells a tick that was handed a record from one that was not, where the pointer is null.
    calls.push_back(record ? "set_control(record)" : "set_control");
    return FunctionResult::SUCCESS;
  }

 protected:
  FunctionResult construct() override {
    // Registers the one task the tests can command by number; 1000 is accepted later while 2000,
    // which nobody adds, is refused. The lambda uses this robot's call list, so it must not
    // outlive the robot.
    add_task(TaskId{1000}, nullptr, [this] {
      calls.push_back("task");
      return FunctionResult::SUCCESS;
    });
    return FunctionResult::SUCCESS;
  }
};

struct ControlSystemTest : ::testing::Test {
  int selections = 0;
  // Shares ownership with RobotInterface so that tests can inspect the selected robot; it stays
  // null until the selection callback has run.
  std::shared_ptr<HookRobot> robot;
  void SetUp() override {
    // No device link: these robots have no devices, and the test opens no socket.
    HardwareInterface::get().set_instance(std::make_shared<Hardware>(nullptr));
    RobotInterface::get().reset();
    ControlSystem::get().reset();
    RobotInterface::get().set_robot_selection([this] {
      ++selections;
      robot = RobotTORVI::create<HookRobot>();
      RobotInterface::get().instance = robot;
    });
  }
  void TearDown() override {
    ControlSystem::get().reset();
    RobotInterface::get().reset();
    HardwareInterface::get().set_instance(nullptr);
  }
};

TEST_F(ControlSystemTest, ModesSelectTheRobotOnceAndBringItUpOnce) {
  auto& cs = ControlSystem::get();
  // This mode takes a frequency, and 400 Hz gives the period 1/400 = 0.0025 s checked next;
  // debug_mode below takes the period itself.
  ASSERT_EQ(cs.sdk_mode(400), FunctionResult::SUCCESS);
  EXPECT_DOUBLE_EQ(robot->control_period, 0.0025);
  EXPECT_EQ(robot->mode_seen_by_prepare, DeployMode::SDK_MODE);
  ASSERT_EQ(cs.debug_mode(0.01), FunctionResult::SUCCESS);
  EXPECT_EQ(selections, 1);
  // Still three entries after two mode calls: the second neither selects a robot again nor repeats
  // the bring-up.
  EXPECT_EQ(robot->calls, (std::vector<std::string>{"init", "prepare", "ready"}));
  EXPECT_EQ(cs.get_info().at("deploy_mode"), "DEVELOPER_MODE");
  // A frequency of 0 has no period, so the call must fail.
  EXPECT_EQ(cs.sdk_mode(0), FunctionResult::FAIL);
}

TEST_F(ControlSystemTest, ModeSetOnTheRobotBeforeBringUpIsKept) {
  auto& cs = ControlSystem::get();
  // Selects the robot without bringing it up, which leaves room to set its mode before
  // robot_control_loop_before runs the preparation.
  ASSERT_EQ(cs.check_robot_interface(), FunctionResult::SUCCESS);
  cs.robot_interface->deploy_mode = DeployMode::AGV_MODE;
  cs.robot_control_loop_before();
  EXPECT_EQ(robot->mode_seen_by_prepare, DeployMode::AGV_MODE);
}

TEST_F(ControlSystemTest, TickRunsTheHooksInOrderAndHandsOverCommands) {
  auto& cs = ControlSystem::get();
  ASSERT_EQ(cs.debug_mode(0.0025), FunctionResult::SUCCESS);
  // Drops the bring-up calls so that the comparison below sees one tick only.
  robot->calls.clear();
  // The command is only stored here; the task itself runs inside the tick, after the state updates
  // and before the control is set.
  EXPECT_EQ(cs.robot_control_set_task_command(TaskId{1000}), FunctionResult::SUCCESS);
  EXPECT_EQ(cs.robot_control_set_task_command(TaskId{2000}), FunctionResult::FAIL);
  // The robot has no joints, so an empty record fits; what matters is that the hook receives a
  // record at all.
  cs.robot_control_loop_set_control(ControlRecord::zeros(0));
  cs.robot_control_loop_run();
  EXPECT_EQ(robot->calls, (std::vector<std::string>{"update_state", "update_share", "task",
                                                    "set_control(record)"}));
}

// Uses no fixture, so no selection callback is registered and no robot can be found.
TEST(ControlSystem, WithoutARobotEveryStepFails) {
  HardwareInterface::get().set_instance(std::make_shared<Hardware>(nullptr));
  RobotInterface::get().reset();
  auto& cs = ControlSystem::get();
  cs.reset();
  EXPECT_EQ(cs.debug_mode(0.0025), FunctionResult::FAIL);
  EXPECT_EQ(cs.robot_control_loop_run(), FunctionResult::FAIL);
  EXPECT_EQ(cs.robot_control_set_task_command(TaskMenuRobotBase::TASK_SERVO_OFF),
            FunctionResult::FAIL);
  HardwareInterface::get().set_instance(nullptr);
}

// A period that is not a finite positive number fails the load with the key in a log line;
// the periods in force stay, nothing is replaced by a default behind the user's back.
TEST_F(ControlSystemTest, LoadConfigRefusesPeriodsThatCannotBe) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmora_periods_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "robot.yaml";
  auto& cs = ControlSystem::get();
  std::ofstream(file) << "robot: {control_period: 0.005, communication_period: 0.02}\n";
  ASSERT_EQ(cs.load_config(file), FunctionResult::SUCCESS);
  EXPECT_EQ(cs.control_period, 0.005);

  velmora_test::LogCapture log("ERROR", "%v");
  for (const char* bad :
       {"control_period: -1", "control_period: 0", "control_period: .nan", "algorithm_period: .inf",
        "communication_period: -0.5", "control_period: fast"}) {
    log.clear();
    std::ofstream(file) << "robot: {" << bad << "}\n";
    EXPECT_EQ(cs.load_config(file), FunctionResult::FAIL) << bad;
    // The key is the text before the colon, so "control_period: -1" must be logged as the file
    // followed by ": robot.control_period:".
    const std::string key = std::string(bad).substr(0, std::string(bad).find(':'));
    EXPECT_NE(log.text().find(file.string() + ": robot." + key + ":"), std::string::npos)
        << log.text();
    // Both periods must keep the values from the good file, whichever key was refused.
    EXPECT_EQ(cs.control_period, 0.005) << bad;
    EXPECT_EQ(cs.communication_period, 0.02) << bad;
  }
  // A directory given as the file is a failed load too, with its path in the line.
  log.clear();
  EXPECT_EQ(cs.load_config(dir), FunctionResult::FAIL);
  EXPECT_NE(log.text().find(dir.string() + ": is a directory"), std::string::npos) << log.text();
  // The loaded configuration is process-wide, so it is emptied here to keep it from reaching later
  // tests.
  gl_config().clear();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace velmora_core
