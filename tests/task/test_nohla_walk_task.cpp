/*
 * Runs the nohla walking task in its legacy form on the test robot, with test networks in place of
 * trained ones. The base fixture prepares the robot and networks, SetUp binds the ticks, and
 * add_and_select registers and selects the task once a test is ready for it. Registration loads
 * the networks and creates the model that the tick, the state accessor and the command setter
 * share, so those need a registered task. The tests cover the joint targets, a lost inertial
 * reading, absent networks and the accessors.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/nohla_tasks.hpp"
#include "velmora_qvx/task/qv1/nohla/zd_task_qv1_nohla_rl_walk.hpp"

namespace velmora_qvx::task::qv1::nohla {
namespace {

using testing::kDeg;
using testing::kUndriven;
using testing::TaskTestRobot;
using velmora_core::JointControlMode;
namespace walk = zd_task_qv1_nohla_rl_walk;

class NohlaWalkTask : public testing::NohlaWalkNetworks {
 protected:
  void SetUp() override {
    NohlaWalkNetworks::SetUp();
    robot->task_ticks.bind(menu::TaskMenuQV1::TASK_NOHLA_RL_WALK,
                           walk::task_nohla_rl_walk_ticks(*robot));
  }

  // Kept out of SetUp so that a test can look at the unregistered task, or change the networks
  // directory, before registration happens.
  void add_and_select() {
    ASSERT_EQ(walk::add_task_nohla_rl_walk(*robot, robot->task_ticks), FunctionResult::SUCCESS);
    ASSERT_EQ(robot->set_task_command(menu::TaskMenuQV1::TASK_NOHLA_RL_WALK),
              FunctionResult::SUCCESS);
  }
};

TEST_F(NohlaWalkTask, FromTheFirstTickEveryJointIsDrivenTheDrivenOnesAtTheDefaultPose) {
  add_and_select();
  const auto model = walk::nohla_rl_walk_model(*robot);
  EXPECT_EQ(model->dt, 0.01);
  EXPECT_EQ(robot->tick(), FunctionResult::SUCCESS);  // warming up: the default pose
  EXPECT_EQ(robot->work_space, velmora_core::RobotWorkSpace::JOINT_SPACE);
  std::size_t k = 0;
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    const auto& j = *robot->joints[i];
    const bool driven = !kUndriven.contains(i);
    EXPECT_EQ(j.target_control_mode, driven ? JointControlMode::POSITION : JointControlMode::NONE);
    // joint_default_position lists the driven joints alone, so k moves on only when a driven joint
    // is met. Joint 18 therefore reads entry 15, and an undriven joint is expected at 0.0.
    double target = driven ? model->joint_default_position[k++] * kDeg : 0.0;
    if (i == 4 || i == 5 || i == 10 || i == 11) target += TaskTestRobot::kLinkageMark;
    EXPECT_NEAR(j.target_position, target, 1e-4);  // the policy answers in single precision
    EXPECT_EQ(j.target_velocity_control_ki, 0.0);
  }
}

TEST_F(NohlaWalkTask, WithoutAnInertialReadingTheTickSendsNothing) {
  add_and_select();
  // Cleared after the task is selected, as when a sensor drops out: the tick must find the group
  // empty and stop before using it.
  robot->sensor_usb_imu_group_measured_quat.clear();
  velmora_test::LogCapture log;
  EXPECT_EQ(robot->tick(), FunctionResult::FAIL);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "ERROR task_nohla_rl_walk_control() no inertial sensor reading"});
  // Every joint still has its initial mode, so the tick gave up before writing part of a command.
  for (const auto& j : robot->joints) EXPECT_EQ(j->target_control_mode, JointControlMode::NONE);
}

TEST_F(NohlaWalkTask, MissingNetworksRegisterNothing) {
  ::setenv("VELMORA_QVX_NETWORKS_DIR", (networks.path() / "none").c_str(), 1);
  // The variable is changed after the robot was built and still takes effect, so the directory is
  // looked up at registration. The load error must leave before the task is entered, or a task
  // without networks could be selected.
  EXPECT_THROW(walk::add_task_nohla_rl_walk(*robot, robot->task_ticks),
               algorithm::NetworkLoadError);
  EXPECT_FALSE(robot->has_task(menu::TaskMenuQV1::TASK_NOHLA_RL_WALK));
}

TEST_F(NohlaWalkTask, AccessorsReportTheCountersAndTakeOnlyAValidCommand) {
  // Without a registered task there is no model to report on, so the accessor throws.
  EXPECT_THROW(walk::get_task_nohla_rl_walk_state(*robot), std::logic_error);
  add_and_select();
  robot->tick();
  robot->tick();
  // Comparing the text also fixes the key order. A plain nlohmann::json object would sort
  // decimation before decimation_count, so the state has to keep insertion order.
  EXPECT_EQ(walk::get_task_nohla_rl_walk_state(*robot).dump(),
            R"({"decimation_count":)" +
                std::to_string(walk::nohla_rl_walk_model(*robot)->decimation_count) +
                R"(,"decimation":1})");
  EXPECT_EQ(walk::get_task_nohla_rl_walk_key(), velmora_core::TaskId{1021});
  EXPECT_EQ(walk::get_task_nohla_rl_walk_name(), "TASK_NOHLA_RL_WALK");

  const auto model = walk::nohla_rl_walk_model(*robot);
  // These values are exact in binary, so converting them to float loses nothing and the equality
  // check holds.
  EXPECT_EQ(walk::set_task_nohla_rl_walk_control(*robot, {{"commands", {0.25, -0.5, 0.125}}}),
            FunctionResult::SUCCESS);
  EXPECT_EQ(model->commands, (std::array<float, 3>{0.25f, -0.5f, 0.125f}));
  // In turn: not a list, too few entries, one entry of the wrong type, and a payload that is not
  // an object. Each is refused as a whole, so the valid 1.0 in the third case must not reach the
  // model.
  for (const auto& bad :
       {nlohmann::json{{"commands", "fast"}}, nlohmann::json{{"commands", {1.0, 2.0}}},
        nlohmann::json{{"commands", {1.0, "2", 3.0}}}, nlohmann::json(3)}) {
    EXPECT_EQ(walk::set_task_nohla_rl_walk_control(*robot, bad), FunctionResult::FAIL) << bad;
    EXPECT_EQ(model->commands, (std::array<float, 3>{0.25f, -0.5f, 0.125f}));
  }
  // An object without commands is valid and means zero commands; it does not keep the previous
  // ones.
  EXPECT_EQ(walk::set_task_nohla_rl_walk_control(*robot, nlohmann::json::object()),
            FunctionResult::SUCCESS);
  EXPECT_EQ(model->commands, (std::array<float, 3>{}));
}

}  // namespace
}  // namespace velmora_qvx::task::qv1::nohla
