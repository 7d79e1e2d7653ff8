// The T1 stand ticks: gains every tick, the controller's dispatch, then the read-back targets
// with the linkage pairs converted and sent once more in one mode.
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/task_test_robot.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_t1_stand.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_t1_stand_pd.hpp"

namespace velmora_qvx::task {
namespace {

using testing::TaskTestRobot;
using velmora_core::ActuatorControlMode;
using velmora_core::JointControlMode;
using velmora_core::RobotWorkSpace;

// The joints whose targets pass through the ankle inverse, as neighbouring pairs 4, 5 and 10, 11.
// The test robot adds kLinkageMark to them.
constexpr std::array<int, 4> kAnkle{4, 5, 10, 11};
// The same for the wrist inverse, which adds kWristMark instead, so a joint sent through the wrong
// inverse is noticed.
constexpr std::array<int, 4> kWrist{23, 24, 30, 31};

// The pd flag chooses the module to bind and the gains to expect, so it has to agree with mode.
struct T1Case {
  std::string name;
  TaskId id;
  JointControlMode mode;
  bool pd;
};

void PrintTo(const T1Case& c, std::ostream* os) { *os << c.name; }

class T1StandTick : public ::testing::TestWithParam<T1Case> {
 protected:
  void SetUp() override {
    const auto& c = GetParam();
    robot = velmora_core::RobotTORVI::create<TaskTestRobot>(32);
    robot->control_period = 0.01;
    for (std::size_t i = 0; i < 32; ++i) {
      robot->joint_urdf_group_measured_position[i] = 30.0;
      robot->joint_position_control_kp[i] = 1.0 + static_cast<double>(i);
      robot->joint_velocity_control_kp[i] = 2.0 + static_cast<double>(i);
      robot->joint_pd_control_kp[i] = 3.0 + static_cast<double>(i);
      robot->joint_pd_control_kd[i] = 4.0 + static_cast<double>(i);
      // Differs from the measured 30.0, so a test can tell an old target from one that came from
      // the controller.
      robot->joints[i]->set_target_position(5.0);  // what the joints held before the task
    }
    // Tick and registration come from the same module in each branch; the command is given only
    // after both.
    if (c.pd) {
      robot->task_ticks.bind(c.id, qv1::zd_task_qv1_t1_stand_pd::task_stand_pd_ticks(*robot));
      ASSERT_EQ(qv1::zd_task_qv1_t1_stand_pd::add_task_stand_pd(*robot, robot->task_ticks),
                FunctionResult::SUCCESS);
    } else {
      robot->task_ticks.bind(c.id, qv1::zd_task_qv1_t1_stand::task_stand_ticks(*robot));
      ASSERT_EQ(qv1::zd_task_qv1_t1_stand::add_task_stand(*robot, robot->task_ticks),
                FunctionResult::SUCCESS);
    }
    ASSERT_EQ(robot->set_task_command(c.id), FunctionResult::SUCCESS);
  }

  // The gains of the tick's drive, as the joints hold them.
  void expect_gains(double offset) const {
    // The offset is what a test added to all tables: with 100, joint 2 must hold a position gain
    // of 1 + 100 + 2 = 103.
    for (std::size_t i = 0; i < 32; ++i) {
      SCOPED_TRACE(i);
      const auto& j = *robot->joints[i];
      const double base = offset + static_cast<double>(i);
      if (GetParam().pd) {
        EXPECT_EQ(j.target_pd_control_kp, 3.0 + base);
        EXPECT_EQ(j.target_pd_control_kd, 4.0 + base);
        // The gains of the drive that is not in use have to stay zero; the other branch checks the
        // reverse.
        EXPECT_EQ(j.target_position_control_kp, 0.0);
      } else {
        EXPECT_EQ(j.target_position_control_kp, 1.0 + base);
        EXPECT_EQ(j.target_velocity_control_kp, 2.0 + base);
        EXPECT_EQ(j.target_pd_control_kp, 0.0);
      }
    }
  }

  std::shared_ptr<TaskTestRobot> robot;
};

TEST_P(T1StandTick, FirstTickWritesGainsSwitchesServosOnAndSendsNoTarget) {
  EXPECT_EQ(robot->tick(), FunctionResult::SUCCESS);
  expect_gains(0.0);
  EXPECT_EQ(robot->work_space, RobotWorkSpace::ACTUATOR_SPACE);
  for (const auto& a : robot->actuators) EXPECT_EQ(a->target_servo, ActuatorControlMode::SERVO_ON);
  // The previous targets are converted (both inverses run every tick) but not sent.
  EXPECT_EQ(robot->ankle_inverse_calls, 1);
  EXPECT_EQ(robot->wrist_inverse_calls, 1);
  for (const auto& j : robot->joints) {
    // A converted target would be 5.0 plus a mark on the ankle and wrist joints, so plain 5.0
    // everywhere shows the result was not written back.
    EXPECT_EQ(j->target_position, 5.0);
    EXPECT_EQ(j->target_control_mode, JointControlMode::NONE);
  }
  EXPECT_TRUE(robot->records.empty());  // never through the robot's own output
}

TEST_P(T1StandTick, JointSpaceSendsTheConvertedTargetsInOneModeWithGainsOfThatTick) {
  const auto& c = GetParam();
  robot->tick();
  // The tables change after the first tick has already copied them. Finding the new numbers in the
  // joints proves they are read on every tick and not just at registration.
  for (auto& kp : robot->joint_position_control_kp) kp += 100.0;
  for (auto& kp : robot->joint_velocity_control_kp) kp += 100.0;
  for (auto& kp : robot->joint_pd_control_kp) kp += 100.0;
  for (auto& kd : robot->joint_pd_control_kd) kd += 100.0;
  EXPECT_EQ(robot->tick(), FunctionResult::SUCCESS);
  expect_gains(100.0);  // the tables as they are at this tick
  EXPECT_EQ(robot->work_space, RobotWorkSpace::JOINT_SPACE);
  std::array<double, 32> want{};
  want.fill(30.0);  // the controller's start pose, back in degrees
  // Ankle and wrist joints are expected at 30 plus their own mark, all others at plain 30.
  for (const int i : kAnkle) want[i] += TaskTestRobot::kLinkageMark;
  for (const int i : kWrist) want[i] += TaskTestRobot::kWristMark;
  for (std::size_t i = 0; i < 32; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(robot->joints[i]->target_position, want[i], 1e-9);
    // The linkage joints get the same mode as the rest, although their targets were converted.
    EXPECT_EQ(robot->joints[i]->target_control_mode, c.mode);
  }
  // The targets reach the joints directly here, so the robot's own output must have recorded
  // nothing.
  EXPECT_TRUE(robot->records.empty());
}

// The robot keeps each wrist's roll in its first slot (23, 30) and its pitch in its second (24,
// 31); its wrist inverse takes pitch and roll and answers the (first, second) actuator angles.
TEST_P(T1StandTick, WristRollAndPitchReachTheInverseInItsOrder) {
  // Four different values, so that a swap within a wrist or between the two wrists changes the
  // result.
  const std::array<double, 4> start{11.0, 12.0, 13.0, 14.0};  // entries 23, 24, 30, 31
  for (std::size_t k = 0; k < kWrist.size(); ++k) {
    robot->joint_urdf_group_measured_position[kWrist[k]] = start[k];
  }
  robot->tick();
  // The first tick only switches the servos on; this one takes the start pose and sends it.
  robot->tick();
  ASSERT_EQ(robot->work_space, RobotWorkSpace::JOINT_SPACE);
  // Both ticks call the inverse, the first with the old 5.0 targets, so these are the arguments of
  // the second call.
  const auto& given = robot->wrist_inverse_arguments;
  const std::array<double, 4> pitch_then_roll{12.0, 11.0, 14.0, 13.0};
  for (std::size_t k = 0; k < given.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_NEAR(given[k], pitch_then_roll[k], 1e-9);
    // Joint 23 starts at 11 and joint 24 at 12. The inverse is given 12, then 11, and its answers
    // go back in slot order: 23 gets 12 plus the mark, 24 gets 11 plus the mark.
    EXPECT_NEAR(robot->joints[kWrist[k]]->target_position,
                pitch_then_roll[k] + TaskTestRobot::kWristMark, 1e-9);
  }
}

TEST_P(T1StandTick, UnknownWorkSpaceLogsConvertsAndSendsOnlyAfterJointSpace) {
  const auto& c = GetParam();
  task_model<algorithm::StagedStandController>(*robot, c.id)->stage =
      static_cast<velmora_core::AlgorithmStage>(99);
  robot->work_space = RobotWorkSpace::NONE;
  {
    // Lives only in this block, so the second tick further down is not part of the compared lines.
    velmora_test::LogCapture log;
    EXPECT_EQ(robot->tick(), FunctionResult::SUCCESS);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"ERROR algorithm_stand_control() unknown work_space"});
  }
  EXPECT_EQ(robot->work_space, RobotWorkSpace::NONE);
  // The conversion runs even when the stage is unknown; only the sending depends on the work
  // space.
  EXPECT_EQ(robot->ankle_inverse_calls, 1);
  for (const auto& j : robot->joints) EXPECT_EQ(j->target_position, 5.0);

  // A robot left in joint space gets the read-back targets, converted, once more.
  task_model<algorithm::StagedStandController>(*robot, c.id)->stage =
      static_cast<velmora_core::AlgorithmStage>(99);
  // Set by hand, since a controller in an unknown stage does not change the work space. Its value
  // alone decides that this tick sends.
  robot->work_space = RobotWorkSpace::JOINT_SPACE;
  EXPECT_EQ(robot->tick(), FunctionResult::SUCCESS);
  // Joint 0 has no linkage, so its target stays 5.0 and only the new mode shows that something was
  // sent.
  EXPECT_EQ(robot->joints[0]->target_position, 5.0);
  EXPECT_EQ(robot->joints[0]->target_control_mode, c.mode);
  // The mark appears once and not twice, because the conversion of the earlier tick was never
  // stored in the joints.
  EXPECT_EQ(robot->joints[kAnkle[0]]->target_position, 5.0 + TaskTestRobot::kLinkageMark);
  EXPECT_EQ(robot->joints[kWrist[3]]->target_position, 5.0 + TaskTestRobot::kWristMark);
}

// Both drives run the same tests; only the module, the mode and the expected gain tables differ.
INSTANTIATE_TEST_SUITE_P(Drives, T1StandTick,
                         ::testing::Values(T1Case{"stand", menu::TaskMenuQV1::TASK_STAND_CONTROL,
                                                  JointControlMode::POSITION, false},
                                           T1Case{"stand_pd",
                                                  menu::TaskMenuQV1::TASK_STAND_PD_CONTROL,
                                                  JointControlMode::PD, true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora_qvx::task
