// A QV1 T1 on its simulated devices (the body's weight on them), calibrated from its encoders
// and with its servos on, stepped in device time: seconds of the robot in a fraction of them.
// For the tests that move it the way a client or a control mode does.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

#include "robot/qv1/qv1_test_support.hpp"
#include "support/robot_on_simulator.hpp"
#include "velmora_qvx/robot/qv1/qv1_simulated_devices.hpp"

namespace velmora_qvx::robot::qv1::testing {

class SteppedQv1T1 : public velmora_test::RobotOnSimulator<RobotQV1T1> {
 protected:
  void SetUp() override {
    using namespace velmora_core;
    dir_ = std::filesystem::temp_directory_path() / ("qv1-stepped-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    load_config(
        "robot: {name: QV1, mechanism: T1}\n"
        "sensor_usb_imu: {usb: [sim-qv1]}\n"
        "sensor_abs_encoder:\n"
        "  data_path: " +
        (dir_ / "sensor_offset.json").string() +
        "\n"
        "  ip: [192.168.137.174, 192.168.137.175, 192.168.137.154, 192.168.137.155]\n");
    start(
        qv1_simulated_devices(*qv1_revision("T1"), gl_config().parameters(), 0.0),
        [] { return create_qv1_robot("T1"); }, true);
    if (HasFatalFailure()) return;
    ControlSystem::get().robot_control_set_task_command(TaskMenuRobotBase::TASK_SET_HOME);
    run_stepped(3);
    ASSERT_EQ(robot_->_prepare(), FunctionResult::SUCCESS);
    ControlSystem::get().robot_control_set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
    run_stepped(10);
  }

  void TearDown() override {
    RobotOnSimulator::TearDown();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
};

}  // namespace velmora_qvx::robot::qv1::testing
