/*
 * Runs the nohla stand task in its legacy form, where the tick reads the robot's measured arrays
 * and writes straight to its joint and actuator targets. The fixture fills those arrays, binds the
 * ticks, adds the task and selects it, and the tests then step it with robot->tick(). The first
 * tick works in actuator space and switches the servos on; joint targets follow from the second
 * tick, so a test of joint output has to tick twice. The remaining tests force an unknown work
 * space and check the task's accessors.
 */
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/task_test_robot.hpp"
#include "velmora_qvx/task/qv1/nohla/zd_task_qv1_nohla_stand.hpp"

namespace velmora_qvx::task::qv1::nohla {
namespace {

using testing::TaskTestRobot;
using velmora_core::ActuatorControlMode;
using velmora_core::JointControlMode;
using velmora_core::RobotWorkSpace;
namespace stand = zd_task_qv1_nohla_stand;

constexpr double kDeg = 180.0 / std::numbers::pi;
const std::set<int> kUndriven{15, 16, 17, 22, 23, 24, 29, 30, 31};

class NohlaStandTask : public ::testing::Test {
 protected:
  void SetUp() override {
    robot = velmora_core::RobotTORVI::create<TaskTestRobot>();
    robot->control_period = 0.01;
    for (int i = 0; i < 32; ++i) {
      // Positions and gains differ per joint, so a mix-up between whole-body and driven-joint
      // indices cannot pass unnoticed.
      robot->joint_urdf_group_measured_position[i] = 10.0 + i;
      robot->joint_pd_control_kp[i] = 50.0 + i;
      robot->joint_pd_control_kd[i] = 1.0 + 0.1 * i;
    }
    robot->task_ticks.bind(menu::TaskMenuQV1::TASK_NOHLA_STAND,
                           stand::task_nohla_stand_ticks(*robot));
    stand::add_task_nohla_stand(
        *robot, robot->task_ticks, TaskFunctionType::LEGACY, [this] { calls.push_back("start"); },
        [this] { calls.push_back("stop"); });
    robot->set_task_command(menu::TaskMenuQV1::TASK_NOHLA_STAND);
    // Fetched after the task is added, since registration is what gives the task its model.
    // Changes made through this pointer, such as a new stage, affect the next tick.
    model = task_model<algorithm::qv1::nohla::AlgorithmQV1NohlaStandControlModel>(
        *robot, menu::TaskMenuQV1::TASK_NOHLA_STAND);
  }

  std::shared_ptr<TaskTestRobot> robot;
  std::shared_ptr<algorithm::qv1::nohla::AlgorithmQV1NohlaStandControlModel> model;
  std::vector<std::string> calls;
};

TEST_F(NohlaStandTask, FirstTickSwitchesOnTheDrivenActuatorsOnly) {
  EXPECT_EQ(robot->tick(), FunctionResult::SUCCESS);
  EXPECT_EQ(robot->work_space, RobotWorkSpace::ACTUATOR_SPACE);
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    // Undriven actuators must stay at NONE: switching them on would power joints the stand does
    // not control.
    EXPECT_EQ(robot->actuators[i]->target_servo,
              kUndriven.contains(i) ? ActuatorControlMode::NONE : ActuatorControlMode::SERVO_ON);
    // No joint command may go out yet, so mode and target still hold their initial values.
    EXPECT_EQ(robot->joints[i]->target_control_mode, JointControlMode::NONE);
    EXPECT_EQ(robot->joints[i]->target_position, 0.0);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(NohlaStandTask, JointSpaceTickDrivesEveryJointPseudoPdWithAnklesInActuatorAngles) {
  // Copied first to show below that the tick computes its pseudo-PD gains without overwriting the
  // robot's own gain table.
  const auto pd_kp = robot->joint_pd_control_kp;
  // This tick only switches the servos on; the next one produces the joint targets checked here.
  robot->tick();
  robot->tick();
  EXPECT_EQ(robot->work_space, RobotWorkSpace::JOINT_SPACE);
  std::size_t k = 0;  // model joint of the next driven robot joint
  for (int i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    const auto& j = *robot->joints[i];
    const bool driven = !kUndriven.contains(i);
    // Driven joints take the model's gains by driven index, the others the robot's gains by
    // whole-body index. Joint 18 is driven number 15, because 15, 16 and 17 are skipped, while
    // joint 15 falls back to kp 65.0 and kd 2.5.
    const double kp = driven ? model->pd_control_kp_real_robot[k] : robot->joint_pd_control_kp[i];
    const double kd = driven ? model->pd_control_kd_real_robot[k] : robot->joint_pd_control_kd[i];
    // The conversion is a method of the joint, so the expected gains are worked out joint by joint
    // and not from one shared factor.
    const auto [position_kp, velocity_kp] = j.calculate_position_pseudo_pd_kp_kd(kp, kd);
    EXPECT_EQ(j.target_control_mode, driven ? JointControlMode::POSITION : JointControlMode::NONE);
    EXPECT_DOUBLE_EQ(j.target_position_control_kp, position_kp);
    EXPECT_DOUBLE_EQ(j.target_velocity_control_kp, velocity_kp);
    EXPECT_EQ(j.target_velocity_control_ki, 0.0);
    // Driven joints hold the measured start pose, the others the whole-body default (0).
    double target = driven ? 10.0 + i : 0.0;
    // The test robot's ankle conversion adds a fixed mark, so joint 4 must end at 14.0 plus that
    // mark. One mark exactly means the conversion was applied once to the final target.
    if (i == 4 || i == 5 || i == 10 || i == 11) target += TaskTestRobot::kLinkageMark;
    EXPECT_NEAR(j.target_position, target, 1e-9);
    if (driven) ++k;
  }
  EXPECT_EQ(robot->ankle_inverse_calls, 2);  // every tick converts the ankles
  EXPECT_EQ(robot->joint_pd_control_kp, pd_kp);
}

TEST_F(NohlaStandTask, UnknownWorkSpaceLogsSendsNothingAndStillRunsTheStopHandler) {
  // A stage value of 99 leads the tick into its unknown work space branch. That branch logs and
  // sends nothing, yet the tick still reports SUCCESS.
  model->stage = static_cast<velmora_core::AlgorithmStage>(99);
  velmora_test::LogCapture log;
  EXPECT_EQ(robot->tick(), FunctionResult::SUCCESS);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"ERROR task_nohla_stand_control() unknown work_space"});
  EXPECT_EQ(robot->work_space, RobotWorkSpace::NONE);
  for (const auto& a : robot->actuators) EXPECT_EQ(a->target_servo, ActuatorControlMode::NONE);
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(NohlaStandTask, AccessorsNameTheTaskAndKeepNoState) {
  EXPECT_EQ(stand::get_task_nohla_stand_key(), velmora_core::TaskId{1020});
  EXPECT_EQ(stand::get_task_nohla_stand_name(), "TASK_NOHLA_STAND");
  // The state is an empty JSON object, and the setter below answers SUCCESS to a payload with
  // commands.
  EXPECT_EQ(stand::get_task_nohla_stand_state(), nlohmann::json::object());
  EXPECT_EQ(stand::set_task_nohla_stand_control({{"commands", {1, 2, 3}}}),
            FunctionResult::SUCCESS);
  // The model is built with the robot's period.
  EXPECT_EQ(model->dt, 0.01);
}

}  // namespace
}  // namespace velmora_qvx::task::qv1::nohla
