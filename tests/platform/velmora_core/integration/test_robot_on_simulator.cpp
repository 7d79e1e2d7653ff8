// The test robot run by the control system at 400 Hz against simulated devices on loopback.
#include <chrono>
#include <cmath>
#include <numbers>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/robot_on_simulator.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_core/sensor_zd_vnc.hpp"
#include "velmora_core/test_robot/test_robot.hpp"

namespace velmora_core {
namespace {

using test_robot::TestRobot;

class TestRobotOnSimulator : public velmora_test::RobotOnSimulator<TestRobot> {
 protected:
  void SetUp() override {
    std::vector<velmora_devices::DeviceProfile> profiles;
    for (int i = 0; i < 4; ++i) {
      velmora_devices::DeviceProfile profile;
      profile.name = "joint" + std::to_string(i);
      profile.ip = "192.168.137." + std::to_string(70 + i);
      profile.max_velocity = 360.0;  // degrees per second
      profile.position = 5.0 * i;
      profiles.push_back(profile);
    }
    velmora_devices::DeviceProfile encoder;
    encoder.name = "encoder";
    encoder.ip = "192.168.137.170";
    encoder.type = "abs_encoder";
    encoder.position = 0.5;  // radians
    profiles.push_back(encoder);
    // Weightless: the framework's test robot is joints without a body.
    start(velmora_devices::DeviceSet{profiles, nullptr},
          [] { return RobotTORVI::create<TestRobot>(); });
  }
};

TEST_F(TestRobotOnSimulator, ReadsStatesRunsTheTaskAndTheActuatorsFollow) {
  run(300);
  ASSERT_EQ(robot_->task_state, test_robot::TASK_TEST_SWING);
  for (int i = 0; i < 4; ++i) {
    const auto state = device(i);
    EXPECT_TRUE(state.enabled) << i;
    EXPECT_EQ(state.mode, velmora_devices::ControlMode::POSITION) << i;
    // The device holds the last target (direction applied; the last tick's packet may still be
    // on its way, one tick of swing at most) and the joint reads it back.
    const double direction = robot_->options.directions[i];
    EXPECT_NEAR(state.target_position, direction * robot_->swing_targets[i], 0.1) << i;
    EXPECT_NEAR(state.position, state.target_position, 1.0) << i;
    EXPECT_NEAR(robot_->joints[i]->measured_position, direction * state.position, 1.0) << i;
  }
  // The swing started where each joint stood and really moves it.
  EXPECT_NEAR(robot_->swing_origin[1], -5.0, 1e-4);
  EXPECT_GT(std::abs(robot_->swing_targets[0] - robot_->swing_origin[0]), 1.0);
}

TEST_F(TestRobotOnSimulator, ServoOffAndOnReachTheDevices) {
  run(40);
  ASSERT_EQ(ControlSystem::get().robot_control_set_task_command(TaskMenuRobotBase::TASK_SERVO_OFF),
            FunctionResult::SUCCESS);
  run(20);
  std::vector<double> resting;
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(device(i).enabled) << i;
    resting.push_back(device(i).position);
  }
  EXPECT_EQ(robot_->task_command, TaskMenuRobotBase::TASK_NONE);

  ControlSystem::get().robot_control_set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
  run(40);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(device(i).enabled) << i;
    EXPECT_NEAR(device(i).position, resting[i], 1e-3) << i << " moved when the servo came on";
  }
}

TEST_F(TestRobotOnSimulator, SilentDeviceIsReportedAndTheOthersKeepFollowing) {
  velmora_test::LogCapture warnings("WARNING", "%v");
  run(40);
  segment_.sim->set_faults("joint1", {.silent = true});
  const double before = device(2).position;
  run(200);

  EXPECT_EQ(robot_->actuators[1]->flag_communication_time_out, FlagState::SET);
  EXPECT_GE(warnings.count("192.168.137.71 does not answer"), 1u) << warnings.text();
  EXPECT_NE(device(2).position, before);
  EXPECT_NEAR(device(2).target_position, robot_->swing_targets[2], 0.1);
}

// An actuator left on that does not answer the start-up check may be on all the same: it is
// switched off with those found on, by name, and once it answers it goes off, during the
// start-up's read-back or, when it stays silent longer, at the ticks after it; one that never
// confirmed is named.
TEST_F(TestRobotOnSimulator, ActuatorSilentAtTheStartUpCheckIsSwitchedOffOnceItAnswers) {
  using namespace std::chrono_literals;
  const std::string ip = "192.168.137.71";
  struct Case {
    const char* name;
    bool answers_during_start_up;
  };
  for (const Case c :
       {Case{"answers during the read-back", true}, Case{"answers after start-up", false}}) {
    SCOPED_TRACE(c.name);
    velmora_test::LogCapture log("WARNING");
    ASSERT_TRUE(link_->send_fast(ip, ZDFastIdentifier::ENABLE));
    link_->flush();
    ASSERT_TRUE(velmora_test::eventually([&] { return device(1).enabled; }));
    segment_.sim->set_faults("joint1", {.silent = true});
    std::jthread answers_again;
    if (c.answers_during_start_up) {
      // Once the check has found it silent and said so.
      answers_again = std::jthread([&] {
        velmora_test::eventually([&] { return log.count(ip) > 0; });
        segment_.sim->set_faults("joint1", {});
      });
    }
    const auto unconfirmed =
        robot_->switch_off_actuators_left_enabled(c.answers_during_start_up ? 10s : 300ms);
    if (answers_again.joinable()) answers_again.join();
    EXPECT_TRUE(log.has(velmora_test::LoggerLevel::WARNING,
                        "1 actuators do not say at start whether they are enabled: " + ip))
        << log.text();
    if (c.answers_during_start_up) {
      EXPECT_TRUE(unconfirmed.empty());
      EXPECT_FALSE(device(1).enabled);
      continue;
    }
    EXPECT_EQ(unconfirmed, std::vector<std::string>{ip});
    EXPECT_TRUE(log.has(velmora_test::LoggerLevel::ERROR, "servo off not confirmed by: " + ip))
        << log.text();
    EXPECT_TRUE(device(1).enabled);
    segment_.sim->set_faults("joint1", {});
    // No task switches servos on here: what reaches the device is the switch-off alone.
    ASSERT_EQ(robot_->set_task_command(TaskMenuRobotBase::TASK_NONE), FunctionResult::SUCCESS);
    run(40);
    EXPECT_FALSE(device(1).enabled);
  }
}

TEST_F(TestRobotOnSimulator, EncoderReadsDegreesAndSetsHome) {
  SensorZDVNC sensor("192.168.137.170", -1.0, 2.0, 10.0);
  EXPECT_EQ(sensor.id(), "192.168.137.170");
  ASSERT_EQ(sensor.upload(), FunctionResult::SUCCESS);
  const double raw = 0.5 * 180.0 / std::numbers::pi;
  EXPECT_NEAR(sensor.measured_angle_raw, raw, 1e-4);
  EXPECT_NEAR(sensor.measured_angle, -(raw - 10.0) / 2.0, 1e-4);

  EXPECT_NEAR(sensor.set_home(), raw, 1e-4);
  ASSERT_EQ(sensor.upload(), FunctionResult::SUCCESS);
  EXPECT_NEAR(sensor.measured_angle, 0.0, 1e-4);

  segment_.sim->set_faults("encoder", {.silent = true});
  sensor.request_timeout_s = 0.02;
  const double before = sensor.measured_angle;
  EXPECT_EQ(sensor.upload(), FunctionResult::FAIL);
  EXPECT_EQ(sensor.measured_angle, before);
  EXPECT_NEAR(sensor.set_home(), raw, 1e-4);  // no reading: the offset stays
}

TEST_F(TestRobotOnSimulator, AbsolutePositionOffsetAndMaintenanceRequests) {
  ActuatorZDVDR actuator("192.168.137.72", ActuatorZDVDRType::VDR_TYPE_57D394);
  ASSERT_EQ(actuator.upload_abs_position(), std::optional<double>(10.0));
  EXPECT_EQ(actuator.download_abs_offset(4.0), FunctionResult::SUCCESS);
  EXPECT_NEAR(zd_vdr_v2::fast_get_pvc("192.168.137.72").value().position, 6.0, 1e-4);
  EXPECT_EQ(actuator.download_abs_offset(std::nan("")), FunctionResult::FAIL);

  EXPECT_EQ(zd_vdr_v2::set_vdr_abs_zero("192.168.137.72"), FunctionResult::SUCCESS);
  EXPECT_NEAR(zd_vdr_v2::fast_get_pvc("192.168.137.72").value().position, 0.0, 1e-4);
  EXPECT_NEAR(actuator.upload_abs_position().value(), 10.0, 1e-4);

  // A rebooting device is silent for a while, and a silent device gives no reading.
  EXPECT_EQ(HardwareInterface::get().instance()->zd_vdr_set_servo_reboot_group(
                {"192.168.137.72", "192.168.137.73"}),
            FunctionResult::SUCCESS);
  EXPECT_EQ(zd_vdr_v2::fast_get_pvc("192.168.137.73"), std::nullopt);
  EXPECT_EQ(device(3).reboots, 1);
  EXPECT_EQ(zd_vdr_v2::reboot_comm("192.168.137.99"), FunctionResult::FAIL);  // nobody there
}

// A device is resolved once; a reading asked through the resolved device and one asked by
// address come from the same device, and an address the link cannot send to costs no wait.
TEST_F(TestRobotOnSimulator, ResolvedDevicesAndAddressesReachTheSameDevice) {
  const auto& device = link_->device("192.168.137.73");
  EXPECT_EQ(&device, &link_->device("192.168.137.73"));
  EXPECT_EQ(device.ip, "192.168.137.73");

  link_->request_pvc(device.ip);
  const auto by_address =
      link_->receive_pvc(device.ip, DeviceLink::Clock::now() + std::chrono::seconds(1));
  const LinkDevice* round[] = {&device};
  std::optional<PvcReading> late[1];
  link_->request_pvc_all(round, late);
  const auto resolved =
      link_->receive_pvc_from(device, DeviceLink::Clock::now() + std::chrono::seconds(1));
  ASSERT_TRUE(by_address && resolved);
  EXPECT_NEAR(by_address->position, 15.0, 1e-3);
  EXPECT_NEAR(resolved->position, 15.0, 1e-3);

  // Outside loopback: the guard refuses it when it is resolved.
  const auto& refused = link_->device("10.20.30.40");
  EXPECT_FALSE(link_->send_fast_to(refused, ZDFastIdentifier::GET_PVC));
  const auto asked = DeviceLink::Clock::now();
  EXPECT_FALSE(link_->receive_pvc_from(refused, asked + std::chrono::seconds(5)).has_value());
  EXPECT_LT(DeviceLink::Clock::now() - asked, std::chrono::seconds(1));
}

}  // namespace
}  // namespace velmora_core
