// The tasks on the QV1 robot itself (no devices, stand-in linkage solvers): what the robot
// registers, and stand targets reaching the linkage actuators through the robot's conversion.
#include <gtest/gtest.h>

#include "robot/qv1/qv1_test_support.hpp"
#include "support/log_capture.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv1.hpp"

namespace velmora_qvx::robot::qv1 {
namespace {

using task::menu::TaskMenuQV1;
using testing::ScalingPair;
using velmora_core::FunctionResult;
using velmora_core::TaskMenuRobotBase;

class Qv1RobotTasks : public ::testing::Test {
 protected:
  void SetUp() override { testing::load_config("sensor_usb_imu: {usb: [sim-a]}\n"); }
  void TearDown() override { velmora_core::gl_config().clear(); }
};

TEST_F(Qv1RobotTasks, AT1RobotRegistersItsTaskSetAndStandsWithoutWalkingNetworks) {
  ::setenv("VELMORA_QVX_NETWORKS_DIR", "/nonexistent/velmora_networks", 1);
  velmora_test::LogCapture log;
  const auto r = velmora_core::RobotTORVI::create<RobotQV1T1>();
  ::unsetenv("VELMORA_QVX_NETWORKS_DIR");
  for (const auto id : {TaskMenuQV1::TASK_STAND_CONTROL, TaskMenuQV1::TASK_STAND_PD_CONTROL,
                        TaskMenuQV1::TASK_NOHLA_STAND, TaskMenuRobotBase::TASK_SET_HOME}) {
    EXPECT_TRUE(r->has_task(id)) << id.value();
  }
  EXPECT_FALSE(r->has_task(TaskMenuQV1::TASK_NOHLA_RL_WALK));
  bool reported = false;
  for (const auto& line : log.lines()) {
    reported |= line.rfind("ERROR TASK_NOHLA_RL_WALK not registered: ", 0) == 0;
  }
  EXPECT_TRUE(reported);
}

TEST_F(Qv1RobotTasks, StandTargetsReachTheLinkageActuatorsConverted) {
  const auto r = velmora_core::RobotTORVI::create<RobotQV1T1>();
  for (auto* pair : {&r->parallel_ankle_left, &r->parallel_ankle_right, &r->parallel_wrist_left,
                     &r->parallel_wrist_right}) {
    *pair = std::make_shared<ScalingPair>();  // inverse: first slot / 2, second / 3
  }
  r->control_period = 0.01;
  r->flag_calibration = velmora_core::FlagState::SET;  // an uncalibrated robot does not stand
  std::fill(r->joint_urdf_group_measured_position.begin(),
            r->joint_urdf_group_measured_position.end(), 12.0);
  ASSERT_EQ(r->set_task_command(TaskMenuQV1::TASK_STAND_CONTROL), FunctionResult::SUCCESS);
  r->update();
  r->execute();  // servo on
  r->update();
  r->execute();  // the start pose, in joint space
  for (int i = 0; i < kNumberOfJoints; ++i) {
    SCOPED_TRACE(i);
    double expected = 12.0;
    if (i == 4 || i == 10 || i == 23 || i == 30) expected = 12.0 / 2.0;
    if (i == 5 || i == 11 || i == 24 || i == 31) expected = 12.0 / 3.0;
    EXPECT_NEAR(r->joints[i]->target_position, expected, 1e-9);
  }
}

}  // namespace
}  // namespace velmora_qvx::robot::qv1
