/*
 * Runs the set-home tasks of the QV1 and QV2 models on a test robot and checks the file, log lines
 * and robot state they leave behind. The QV1 tests call the task through a tick or directly and
 * compare the offsets file byte for byte. The QV2 tests run whole control cycles while a recorder
 * answers the actuator requests and a manual clock supplies the time, so the waits cost no real
 * seconds. Both groups share a fixture that puts the path of a temporary folder into the
 * process-wide configuration, so a test that needs another path must load it after SetUp.
 */
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/task_test_robot.hpp"
#include "velmora_core/config.hpp"
#include "velmora_qvx/task/encoder_home.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_set_home.hpp"
#include "velmora_qvx/task/qv2/zd_task_qv2_set_home.hpp"

namespace velmora_qvx::task {
namespace {

namespace fs = std::filesystem;
using testing::TaskTestRobot;
using velmora_core::ActuatorControlMode;
using velmora_core::TaskMenuRobotBase;

// Binary mode keeps every byte as stored. A file that can't be opened gives an empty string, so a
// missing file shows up as a failed comparison and not as an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary folder that is also the configured offsets file's folder.
class SetHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps test processes that run side by side out of each other's
    // folders.
    dir = fs::temp_directory_path() /
          ("set_home_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an interrupted run with the same process id may have left; a missing folder is
    // no error here.
    fs::remove_all(dir);
    fs::create_directories(dir);
    offsets_file = dir / "offsets.json";
    velmora_core::gl_config().load_string(
        "sensor_abs_encoder:\n  data_path: " + offsets_file.string() + "\n");
    robot = velmora_core::RobotTORVI::create<TaskTestRobot>();
  }
  void TearDown() override {
    // The configuration outlives the test, so a later one would otherwise see a path into a
    // deleted folder.
    velmora_core::gl_config().clear();
    fs::remove_all(dir);
  }

  fs::path dir, offsets_file;
  std::shared_ptr<TaskTestRobot> robot;
};

TEST_F(SetHomeTest, Qv1RunStoresEveryOffsetInTheFileLayoutThenGoesIdle) {
  robot->add_encoder(0, "192.168.137.170", 1.5);
  robot->add_encoder(1, "192.168.137.171", -2.0);
  robot->add_encoder(2, "192.168.137.172", 0.0);
  robot->task_ticks.bind(TaskMenuRobotBase::TASK_SET_HOME,
                         qv1::zd_task_qv1_set_home::task_set_home_ticks(*robot));
  qv1::zd_task_qv1_set_home::add_task_set_home(*robot, robot->task_ticks);
  // No encoder here has this address, so any merging with the old content would show as a fourth
  // entry. The temporary stream closes at the end of the statement, before the tick writes.
  std::ofstream(offsets_file) << "{\n    \"192.168.137.199\": 7.0\n}";  // replaced whole

  velmora_test::LogCapture log;
  ASSERT_EQ(robot->set_task_command(TaskMenuRobotBase::TASK_SET_HOME), FunctionResult::SUCCESS);
  EXPECT_EQ(robot->tick(), FunctionResult::SUCCESS);

  // The exact text fixes slot order, four-space indent, a decimal point even for whole numbers,
  // and no newline at the end.
  EXPECT_EQ(read_file(offsets_file),
            "{\n"
            "    \"192.168.137.170\": 1.5,\n"
            "    \"192.168.137.171\": -2.0,\n"
            "    \"192.168.137.172\": 0.0\n"
            "}");
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"INFO map_zd_vncs_angle_value = {'192.168.137.170': 1.5, "
                                      "'192.168.137.171': -2.0, '192.168.137.172': 0.0}",
                                      "INFO save zd_vnc value to file"}));
  EXPECT_EQ(robot->task_command, TaskMenuRobotBase::TASK_NONE);
  EXPECT_EQ(robot->task_state, TaskMenuRobotBase::TASK_NONE);
  EXPECT_EQ(robot->sensor_zd_vnc[0]->sensor_offset, 1.5);  // the encoder keeps its new home
}

TEST_F(SetHomeTest, EmptySlotsRepeatedAddressesAndTheSlotCount) {
  struct Case {
    std::string name;
    std::function<void(TaskTestRobot&)> setup;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"no slots", [](TaskTestRobot&) {}, "{}"},
      {"count zero",
       [](TaskTestRobot& r) {
         r.add_encoder(0, "192.168.137.170", 1.5);
         // Slot 0 is still filled, so the empty result shows that the count decides how far the
         // slots are read.
         r.number_of_sensor_zd_vnc = 0;
       },
       "{}"},
      {"empty slot skipped",
       [](TaskTestRobot& r) {
         // Slot 2 is filled before slot 0, yet the file lists slot 0 first: the order comes from
         // the slots, not from the calls.
         r.add_encoder(2, "192.168.137.172", 2.5);
         r.add_encoder(0, "192.168.137.170", 1.5);
       },
       "{\n    \"192.168.137.170\": 1.5,\n    \"192.168.137.172\": 2.5\n}"},
      {"address twice: first place, last value",
       [](TaskTestRobot& r) {
         r.add_encoder(0, "192.168.137.170", 1.5);
         r.add_encoder(1, "192.168.137.171", -0.75);
         // Slot 2 overwrites the value stored for slot 0's address, 1.5 becoming 12.25, and the
         // entry keeps its place ahead of the 171 address.
         r.add_encoder(2, "192.168.137.170", 12.25);  // the same device answers again
       },
       "{\n    \"192.168.137.170\": 12.25,\n    \"192.168.137.171\": -0.75\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh robot keeps the encoders of earlier cases out, while the file of the previous case
    // stays and has to be overwritten.
    auto r = velmora_core::RobotTORVI::create<TaskTestRobot>();
    c.setup(*r);
    EXPECT_EQ(qv1::zd_task_qv1_set_home::task_set_home_function_legacy(*r),
              FunctionResult::SUCCESS);
    EXPECT_EQ(read_file(offsets_file), c.file);
  }
  // More slots counted than there are is an error, before anything is stored.
  robot->add_encoder(0, "192.168.137.170", 1.5);
  // Only slot 0 exists, so a count of 2 makes the function reach for slot 1.
  robot->number_of_sensor_zd_vnc = 2;
  EXPECT_THROW(qv1::zd_task_qv1_set_home::task_set_home_function_legacy(*robot), std::out_of_range);
}

TEST_F(SetHomeTest, AFailedWriteKeepsTheOldFileAndTheTaskCommand) {
  // The parent folder is never created, which is what makes the write fail.
  const fs::path missing = dir / "no_such_folder" / "offsets.json";
  velmora_core::gl_config().load_string("sensor_abs_encoder:\n  data_path: " + missing.string() +
                                        "\n");
  robot->add_encoder(0, "192.168.137.170", 1.5);
  // Set by hand because the function is called without a tick; the exception must leave before the
  // command is reset.
  robot->task_command = TaskMenuRobotBase::TASK_SET_HOME;
  EXPECT_THROW(qv1::zd_task_qv1_set_home::task_set_home_function_legacy(*robot), std::system_error);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(robot->task_command, TaskMenuRobotBase::TASK_SET_HOME);
}

TEST_F(SetHomeTest, WithoutAConfiguredPathTheFileIsInTheWorkingDirectory) {
  velmora_core::gl_config().clear();
  const fs::path cwd = fs::current_path();
  // The default path is relative, so the working directory is moved into the temporary folder to
  // catch the file there.
  fs::current_path(dir);
  EXPECT_EQ(sensor_offset_data_path(), fs::path("./sensor_offset.json"));
  robot->add_encoder(0, "192.168.137.170", 1.5);
  qv1::zd_task_qv1_set_home::task_set_home_function_legacy(*robot);
  // Restored before TearDown, which deletes the folder that would otherwise still be the working
  // directory.
  fs::current_path(cwd);
  EXPECT_EQ(read_file(dir / "sensor_offset.json"), "{\n    \"192.168.137.170\": 1.5\n}");
}

// ---- QV2: the run as a maintenance job ----

// Actuator requests recorded with the virtual time at which they came.
struct VdrRecorder {
  // Shared with the task's state in SetUp, so the recorded times are the ones the job itself waits
  // on.
  std::shared_ptr<sdk::ManualClock> clock = std::make_shared<sdk::ManualClock>();
  // The job appends to the calls from outside the test's thread. Tests read the list only after
  // the robot is idle.
  std::mutex mutex;
  std::vector<std::string> calls;
  // Runs inside the reboot request, so a callback that blocks holds the job at that point.
  std::function<void()> on_reboot = [] {};
  std::set<std::string> silent;

  void note(const std::string& what, const std::string& address) {
    std::lock_guard lock(mutex);
    calls.push_back(fmt::format("{:.2f} {} {}", clock->now_s(), what, address));
  }
  // The callbacks keep a pointer to this recorder, so it must outlive every request made through
  // them.
  qv2::zd_task_qv2_set_home::VdrMaintenance vdr() {
    return {[this](const std::string& a) {
              note("zero", a);
              return FunctionResult::SUCCESS;
            },
            [this](const std::string& a) {
              note("reboot", a);
              on_reboot();
              return FunctionResult::SUCCESS;
            },
            [this](const std::string& a) -> std::optional<velmora_core::PvcReading> {
              note("pvc", a);
              // The request is noted before this check, so an actuator that gives no reading still
              // appears in the calls.
              if (silent.contains(a)) return std::nullopt;
              return velmora_core::PvcReading{12.5, 0.0, 0.0};
            }};
  }
};

class Qv2SetHomeTest : public SetHomeTest {
 protected:
  void SetUp() override {
    SetHomeTest::SetUp();
    // Replaces the robot made by the base SetUp with one of four actuators; folder and
    // configuration stay.
    robot = velmora_core::RobotTORVI::create<TaskTestRobot>(4);
    auto state = std::make_shared<qv2::zd_task_qv2_set_home::SetHomeState>();
    state->clock = recorder.clock;
    state->vdr = recorder.vdr();
    robot->task_ticks.bind(menu::TaskMenuQV2::TASK_SET_HOME,
                           qv2::zd_task_qv2_set_home::task_set_home_ticks(*robot, state));
    qv2::zd_task_qv2_set_home::add_task_set_home(*robot, robot->task_ticks);
    robot->add_encoder(0, "192.168.137.170", 1.5);
    for (const auto& a : robot->actuators)
      a->set_target_control_mode(ActuatorControlMode::SERVO_ON);
  }
  // Runs control cycles until the robot is idle again (at most `limit`); returns how many.
  int run_until_idle(int limit = 1000) {
    for (int n = 1; n <= limit; ++n) {
      robot->control_loop_intf_update_state();
      robot->control_loop_intf_algorithm();
      robot->control_loop_intf_output_control();
      // Both are checked, since the run is over only when neither a command nor a current task
      // remains.
      if (robot->task_state == TaskMenuRobotBase::TASK_NONE &&
          robot->task_command == TaskMenuRobotBase::TASK_NONE) {
        return n;
      }
      // Gives the job's thread real time to advance between cycles.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Negative, so it fails the callers' greater-than checks.
    return -1;
  }

  VdrRecorder recorder;
};

TEST_F(Qv2SetHomeTest, ZeroesRestartsAndReadsBackTheSelectedActuatorsInOrderWithItsWaits) {
  // Actuator 1's flag is true-like but not the boolean true; actuator 2 is switched off;
  // actuator 3 has no entry.
  velmora_core::gl_config().load_string(
      "sensor_abs_encoder:\n  data_path: " + offsets_file.string() +
      "\nactuator:\n  comm_enable: [true, 1, false]\n");
  velmora_test::LogCapture log;
  ASSERT_EQ(robot->set_task_command(menu::TaskMenuQV2::TASK_SET_HOME), FunctionResult::SUCCESS);
  EXPECT_GT(run_until_idle(), 1);

  // Only 0 and 3 take part: a missing entry counts as enabled, the number 1 does not.
  const std::string a0 = robot->server_ips[0], a3 = robot->server_ips[3];
  // Each zero request takes 0.05 s, so two end at 0.10; 1 s later both reboots go out together,
  // and 10 s after that the readings start, again 0.05 s apart.
  EXPECT_EQ(recorder.calls,
            (std::vector<std::string>{"0.00 zero " + a0, "0.05 zero " + a3, "1.10 reboot " + a0,
                                      "1.10 reboot " + a3, "11.10 pvc " + a0, "11.15 pvc " + a3}));
  EXPECT_EQ(read_file(offsets_file), "{\n    \"192.168.137.170\": 1.5\n}");
  const auto lines = log.lines();
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"INFO zd_vdr reboot doing", "INFO zd_vdr reboot done",
                                            "INFO Position = 12.5", "INFO Position = 12.5"}));
  for (const auto& a : robot->actuators) EXPECT_EQ(a->target_servo, ActuatorControlMode::SERVO_OFF);
}

TEST_F(Qv2SetHomeTest, TheLoopKeepsTickingAndReadingWhileTheActuatorsRestart) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> rebooting;
  // The reboot callback runs once per actuator, but a promise accepts its value only once.
  std::once_flag once;
  recorder.on_reboot = [&] {
    std::call_once(once, [&] { rebooting.set_value(); });
    released.wait();
  };
  ASSERT_EQ(robot->set_task_command(menu::TaskMenuQV2::TASK_SET_HOME), FunctionResult::SUCCESS);
  robot->control_loop_intf_update_state();
  robot->control_loop_intf_algorithm();
  robot->control_loop_intf_output_control();
  // From here the job is known to be held in a reboot. Had it run inside the tick, the cycle above
  // would never have returned.
  rebooting.get_future().wait();

  const std::size_t reads_before = robot->link->waits.size();
  for (int i = 0; i < 20; ++i) {
    robot->control_loop_intf_update_state();
    EXPECT_EQ(robot->control_loop_intf_algorithm(), FunctionResult::SUCCESS);
    robot->control_loop_intf_output_control();
  }
  // Twenty more readings of every actuator, the task still current, the servos still off.
  EXPECT_EQ(robot->link->waits.size(), reads_before + 20 * robot->actuators.size());
  EXPECT_EQ(robot->task_state, menu::TaskMenuQV2::TASK_SET_HOME);
  EXPECT_EQ(robot->link->commands_to(robot->server_ips[0]).back(),
            velmora_core::ZDFastIdentifier::DISABLE);

  release.set_value();
  EXPECT_GT(run_until_idle(), 0);
}

TEST_F(Qv2SetHomeTest, AnActuatorWithoutAReadingEndsTheRunWithAnErrorAndIdle) {
  recorder.silent.insert(robot->server_ips[1]);
  velmora_test::LogCapture log;
  ASSERT_EQ(robot->set_task_command(menu::TaskMenuQV2::TASK_SET_HOME), FunctionResult::SUCCESS);
  EXPECT_GT(run_until_idle(), 0);
  const auto lines = log.lines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(),
                "ERROR set home failed: fast_get_pvc " + robot->server_ips[1] + ": no reading"),
      lines.end());
  // Actuators after the silent one are not read back.
  EXPECT_EQ(recorder.calls.back(), "11.25 pvc " + robot->server_ips[1]);
}

}  // namespace
}  // namespace velmora_qvx::task
