/*
 * Checks the ankle test task, which feeds measured actuator values to the left and right linkage
 * solvers and prints the resulting pitch and roll on one line. The formatting is tested on its own
 * first, then the whole path from readings to printed text with solvers that return preset
 * results. The legacy function prints, while the zenoh one succeeds without output.
 */
#include "velmora_qvx/task/qv1/zd_task_qv1_t1_test_parallel_ankle.hpp"

#include <gtest/gtest.h>

#include "support/task_test_robot.hpp"

namespace velmora_qvx::task::qv1::zd_task_qv1_t1_test_parallel_ankle {
namespace {

using testing::TaskTestRobot;

TEST(ParallelAnkleTestTask, RecordRoundsToOneDecimalAndWritesFloatsAsPythonDoes) {
  struct Case {
    std::array<double, 4> angles;
    std::string line;
  };
  // The expected texts fit scaling by ten and then rounding to even: 0.15 * 10 is 1.5 and gives
  // 0.2, and 3.25 * 10 is 32.5 and gives 3.2. Rounding the stored 0.15 directly would give 0.1, as
  // it lies just below the tie.
  const std::vector<Case> cases = {
      {{1.23, -4.56, 7.0, 0.04}, " 1.2 -4.6 7.0 0.0"},
      {{3.25, 0.15, -0.05, 15.0}, " 3.2 0.2 -0.0 15.0"},  // ties to even; negative zero kept
      {{-120.04, 89.96, 0.05, -1e-9}, " -120.0 90.0 0.0 -0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ankle_position_record(c.angles[0], c.angles[1], c.angles[2], c.angles[3]),
              "ankle position = \n" + c.line + "\n");
  }
}

TEST(ParallelAnkleTestTask, PrintsBothAnklesPitchAndRollFromTheirSolversAndChangesNothing) {
  auto robot = velmora_core::RobotTORVI::create<TaskTestRobot>();
  // The hundreds digit names the quantity and the rest the joint, so 204.0 can only be the
  // velocity of joint 4.
  for (std::size_t i = 0; i < 32; ++i) {
    robot->joint_group_measured_position[i] = 100.0 + static_cast<double>(i);
    robot->joint_group_measured_velocity[i] = 200.0 + static_cast<double>(i);
    robot->joint_group_measured_kinetic[i] = 300.0 + static_cast<double>(i);
  }
  // Preset results unrelated to the readings, so the printed line shows that the solver output is
  // used and in which order: left pitch, left roll, right pitch, right roll.
  robot->parallel_ankle_left->result = {.ankle_position_pitch_deg = 1.23,
                                        .ankle_position_roll_deg = -4.56};
  robot->parallel_ankle_right->result = {.ankle_position_pitch_deg = 7.0,
                                         .ankle_position_roll_deg = 0.04};
  const auto measured = robot->joint_group_measured_position;

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(task_test_parallel_ankle_function_legacy(*robot), FunctionResult::SUCCESS);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "ankle position = \n 1.2 -4.6 7.0 0.0\n");

  // Each solver got its ankle's "up" and "lower" actuator readings.
  const auto& left = *robot->parallel_ankle_left->seen;
  // Joints 4 and 5 feed the left solver as up and lower, 10 and 11 the right one. The torques come
  // from the kinetic array, hence 305.0 for joint 5.
  EXPECT_EQ(left.joint_position_up_deg, 104.0);
  EXPECT_EQ(left.joint_position_lower_deg, 105.0);
  EXPECT_EQ(left.joint_velocity_up_deg, 204.0);
  EXPECT_EQ(left.joint_torque_lower, 305.0);
  const auto& right = *robot->parallel_ankle_right->seen;
  EXPECT_EQ(right.joint_position_up_deg, 110.0);
  EXPECT_EQ(right.joint_velocity_lower_deg, 211.0);
  EXPECT_EQ(right.joint_torque_up, 310.0);
  EXPECT_EQ(robot->joint_group_measured_position, measured);

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(task_test_parallel_ankle_function_zenoh(*robot), FunctionResult::SUCCESS);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace velmora_qvx::task::qv1::zd_task_qv1_t1_test_parallel_ankle
