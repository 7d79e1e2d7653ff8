/*
 * Puts every stand task listed in stand_cases through the same checks, in position and PD drive,
 * on robots of 32 and 29 joints. The fixture binds a case's tick, registers its controller and
 * gives the command; from then on each tick moves the task one step along: servos on in actuator
 * space, start pose in joint space, the move, the hold. The targets are read from the records of
 * the robot's output, which are in degrees, while the controller works in radians. A test that
 * needs a special stage reaches into the controller through task_model.
 */
#include <cmath>
#include <functional>
#include <numbers>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/task_test_robot.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_stand.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_stand_pd.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_t1_stand.hpp"
#include "velmora_qvx/task/qv2/zd_task_qv2_stand.hpp"
#include "velmora_qvx/task/qv2/zd_task_qv2_stand_pd.hpp"

namespace velmora_qvx::task {
namespace {

using testing::TaskTestRobot;
using velmora_core::ActuatorControlMode;
using velmora_core::JointControlMode;
using velmora_core::RobotWorkSpace;
using velmora_core::value_of;

// Degrees per radian: 0.2 rad is about 11.46 degrees.
constexpr double kDeg = 180.0 / std::numbers::pi;

// Tick and registration are separate functions because one row pairs the registration of one
// module with the tick of another.
struct StandCase {
  std::string name;
  std::size_t joints;
  TaskId id;
  JointControlMode mode;  // of every joint in joint space
  std::function<TaskTicks(TaskTestRobot&)> ticks;
  std::function<FunctionResult(TaskTestRobot&)> add;
  // Stand pose of two joints (index, rad) the move must end at.
  std::vector<std::pair<int, double>> stand_pose;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the raw bytes of
// the struct.
void PrintTo(const StandCase& c, std::ostream* os) { *os << c.name; }

std::vector<StandCase> stand_cases() {
  // Every joint starts at 30 degrees and 0.5236 rad is almost exactly that, so the long travel is
  // joint 19's, from 30 to about 11.46.
  const std::vector<std::pair<int, double>> qv1_pose{{3, 0.5236}, {19, 0.2}};
  return {
      {"qv1_stand", 32, menu::TaskMenuQV1::TASK_STAND_CONTROL, JointControlMode::POSITION,
       [](TaskTestRobot& r) { return qv1::zd_task_qv1_stand::task_stand_ticks(r); },
       [](TaskTestRobot& r) { return qv1::zd_task_qv1_stand::add_task_stand(r, r.task_ticks); },
       qv1_pose},
      {"qv1_t1_stand", 32, menu::TaskMenuQV1::TASK_STAND_CONTROL, JointControlMode::POSITION,
       // The T1 revisions register with the T1 module and run the QV1 stand tick.
       [](TaskTestRobot& r) { return qv1::zd_task_qv1_stand::task_stand_ticks(r); },
       [](TaskTestRobot& r) { return qv1::zd_task_qv1_t1_stand::add_task_stand(r, r.task_ticks); },
       qv1_pose},
      {"qv1_stand_pd", 32, menu::TaskMenuQV1::TASK_STAND_PD_CONTROL, JointControlMode::PD,
       [](TaskTestRobot& r) { return qv1::zd_task_qv1_stand_pd::task_stand_pd_ticks(r); },
       [](TaskTestRobot& r) {
         return qv1::zd_task_qv1_stand_pd::add_task_stand_pd(r, r.task_ticks);
       },
       qv1_pose},
      {"qv2_stand",
       29,
       menu::TaskMenuQV2::TASK_STAND_CONTROL,
       JointControlMode::POSITION,
       [](TaskTestRobot& r) { return qv2::zd_task_qv2_stand::task_stand_ticks(r); },
       [](TaskTestRobot& r) { return qv2::zd_task_qv2_stand::add_task_stand(r, r.task_ticks); },
       {{16, 0.2}, {18, -0.3}}},
      {"qv2_stand_pd",
       29,
       menu::TaskMenuQV2::TASK_STAND_PD_CONTROL,
       JointControlMode::PD,
       [](TaskTestRobot& r) { return qv2::zd_task_qv2_stand_pd::task_stand_pd_ticks(r); },
       [](TaskTestRobot& r) {
         return qv2::zd_task_qv2_stand_pd::add_task_stand_pd(r, r.task_ticks);
       },
       {{16, 0.2}, {18, -0.3}}},
  };
}

class StandTask : public ::testing::TestWithParam<StandCase> {
 protected:
  void SetUp() override {
    const auto& c = GetParam();
    robot = velmora_core::RobotTORVI::create<TaskTestRobot>(c.joints);
    // Sets the length of the move in ticks: 2.0 s at 0.01 s is 200 steps.
    robot->control_period = 0.01;
    for (std::size_t i = 0; i < c.joints; ++i) {
      robot->joint_urdf_group_measured_position[i] = 30.0;
      robot->joint_urdf_group_measured_velocity[i] = 1.0;
      // Each table has its own base and grows with the index, so joint 5 gets 6, 7, 8 and 9. A
      // mixed-up table or a shifted index then gives a wrong number.
      robot->joint_position_control_kp[i] = 1.0 + static_cast<double>(i);
      robot->joint_velocity_control_kp[i] = 2.0 + static_cast<double>(i);
      robot->joint_pd_control_kp[i] = 3.0 + static_cast<double>(i);
      robot->joint_pd_control_kd[i] = 4.0 + static_cast<double>(i);
    }
    robot->task_ticks.bind(c.id, c.ticks(*robot));
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test ticks a robot whose
    // task was not registered.
    ASSERT_EQ(c.add(*robot), FunctionResult::SUCCESS);
    ASSERT_EQ(robot->set_task_command(c.id), FunctionResult::SUCCESS);
  }
  // Target the robot's output was given for joint `j` (degrees) by the latest record.
  double record_target(int j) const { return robot->records.back().position[j]; }

  std::shared_ptr<TaskTestRobot> robot;
};

TEST_P(StandTask, FirstTickSwitchesEveryServoOnAndSendsNoTarget) {
  EXPECT_EQ(robot->tick(), FunctionResult::SUCCESS);
  EXPECT_EQ(robot->work_space, RobotWorkSpace::ACTUATOR_SPACE);
  for (const auto& a : robot->actuators) EXPECT_EQ(a->target_servo, ActuatorControlMode::SERVO_ON);
  // Nothing may be sent yet, as the start pose is taken only on the next tick.
  EXPECT_TRUE(robot->records.empty());
  for (const auto& j : robot->joints) EXPECT_EQ(j->target_control_mode, JointControlMode::NONE);
}

TEST_P(StandTask, JointSpaceTargetsGoThroughTheRobotsOutputWithTheRobotsGains) {
  const auto& c = GetParam();
  // A copy, compared at the end to show that the ticks leave the robot's readings alone.
  auto measured = robot->joint_urdf_group_measured_position;
  robot->tick();
  // Changed between the two ticks: the 12.0 expected below can only come from a reading taken on
  // the second one.
  robot->joint_urdf_group_measured_position[0] = 12.0;  // the start pose is taken now
  robot->tick();
  ASSERT_EQ(robot->records.size(), 1u);
  const auto& r = robot->records.back();
  EXPECT_EQ(robot->work_space, RobotWorkSpace::JOINT_SPACE);
  ASSERT_EQ(r.control_mode.size(), c.joints);
  for (std::size_t i = 0; i < c.joints; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.control_mode[i], value_of(c.mode));
    // 30 degrees went to the controller as radians and came back as the start pose.
    EXPECT_NEAR(r.position[i], i == 0 ? 12.0 : 30.0, 1e-9);
    EXPECT_EQ(r.position_control_kp[i], 1.0 + static_cast<double>(i));
    EXPECT_EQ(r.velocity_control_kp[i], 2.0 + static_cast<double>(i));
    EXPECT_EQ(r.pd_control_kp[i], 3.0 + static_cast<double>(i));
    EXPECT_EQ(r.pd_control_kd[i], 4.0 + static_cast<double>(i));
    EXPECT_EQ(robot->joints[i]->target_control_mode, c.mode);
  }
  if (c.joints == 32) {
    // The linkage joints hold what the robot's output made of the targets, not pitch and roll.
    for (const int j : TaskTestRobot::kLinkageJoints) {
      // The test robot's output adds the mark on its way to the joints, so the joint holds 30 plus
      // the mark while the record checked above holds plain 30.
      EXPECT_NEAR(robot->joints[j]->target_position, 30.0 + TaskTestRobot::kLinkageMark, 1e-9);
    }
  }
  // The test itself changed entry 0, so the copy needs the same change before the comparison.
  measured[0] = 12.0;
  EXPECT_EQ(robot->joint_urdf_group_measured_position, measured);
}

TEST_P(StandTask, ReachesTheStandPoseInTwoSecondsAndHoldsIt) {
  const auto& c = GetParam();
  // Actuator space, start pose, then 2.0 s of moves at 0.01 s and the final stage.
  for (int i = 0; i < 2 + 201 + 1; ++i) robot->tick();
  // 204 ticks have run: one for the servos, one for the start pose, 201 for the move with both its
  // ends, and one for the final stage.
  for (const auto& [j, rad] : c.stand_pose) EXPECT_NEAR(record_target(j), rad * kDeg, 1e-9);
  const auto held = robot->records.back().position;
  robot->tick();
  // Compared exactly, without a tolerance: holding means sending the same numbers again, not
  // computing close ones.
  EXPECT_EQ(robot->records.back().position, held);
}

TEST_P(StandTask, UnknownWorkSpaceLogsAndSendsNothing) {
  const auto& c = GetParam();
  // A controller in no known stage answers its last (empty) output once.
  task_model<algorithm::StagedStandController>(*robot, c.id)->stage =
      static_cast<velmora_core::AlgorithmStage>(99);
  // Set to a known value so the check below can tell that the tick left it untouched.
  robot->work_space = RobotWorkSpace::NONE;
  velmora_test::LogCapture log;
  // An unknown stage is logged but is no failure of the tick.
  EXPECT_EQ(robot->tick(), FunctionResult::SUCCESS);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"ERROR algorithm_stand_control() unknown work_space"});
  EXPECT_EQ(robot->work_space, RobotWorkSpace::NONE);
  EXPECT_TRUE(robot->records.empty());
}

TEST_P(StandTask, RegisteringAgainStartsANewMoveAndAFinishedOneResumesAtTheStandPose) {
  const auto& c = GetParam();
  // More than the 204 ticks the whole move takes, so the controller is in its final stage.
  for (int i = 0; i < 210; ++i) robot->tick();
  const auto held = robot->records.back().position;
  // Another task in between does not reset the controller.
  robot->set_task_command(velmora_core::TaskMenuRobotBase::TASK_NONE);
  robot->tick();
  robot->set_task_command(c.id);
  robot->tick();
  EXPECT_EQ(robot->records.back().position, held);

  const auto records = robot->records.size();
  // Registering puts a controller in its first stage under the same identifier, so the next tick
  // is a servo tick again and adds no record.
  c.add(*robot);
  robot->set_task_command(c.id);
  robot->tick();
  EXPECT_EQ(robot->work_space, RobotWorkSpace::ACTUATOR_SPACE);
  EXPECT_EQ(robot->records.size(), records);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Models, StandTask, ::testing::ValuesIn(stand_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora_qvx::task
