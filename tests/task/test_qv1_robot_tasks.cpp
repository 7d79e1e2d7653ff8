// The tasks on the QV1 robot itself (no devices, stand-in linkage solvers): what the robot
// registers, and stand targets reaching the linkage actuators through the robot's conversion.
#include <gtest/gtest.h>

#include <numbers>

#include "robot/qv1/qv1_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/test_networks.hpp"
#include "velmora_qvx/algorithm/cpg_stack_walker.hpp"
#include "velmora_qvx/task/menu/zd_task_menu_qv1.hpp"

namespace velmora_qvx::robot::qv1 {
namespace {

using task::menu::TaskMenuQV1;
using testing::ScalingPair;
using velmora_core::FunctionResult;
using velmora_core::TaskMenuRobotBase;

// Robots here read the global configuration when they are created, so it is loaded before each
// test and cleared afterwards to keep one test's settings out of the next.
class Qv1RobotTasks : public ::testing::Test {
 protected:
  void SetUp() override { testing::load_config("sensor_usb_imu: {usb: [sim-a]}\n"); }
  void TearDown() override { velmora_core::gl_config().clear(); }
};

TEST_F(Qv1RobotTasks, AT1RobotRegistersItsTaskSetAndStandsWithoutWalkingNetworks) {
  ::setenv("VELMORA_QVX_NETWORKS_DIR", "/nonexistent/velmora_networks", 1);
  // Has to exist before the robot does, because the tasks are registered, and the omission logged,
  // while the robot is being created.
  velmora_test::LogCapture log;
  const auto r = velmora_core::RobotTORVI::create<RobotQV1T1>();
  ::unsetenv("VELMORA_QVX_NETWORKS_DIR");
  for (const auto id : {TaskMenuQV1::TASK_STAND_CONTROL, TaskMenuQV1::TASK_STAND_PD_CONTROL,
                        TaskMenuQV1::TASK_NOHLA_STAND, TaskMenuRobotBase::TASK_SET_HOME}) {
    EXPECT_TRUE(r->has_task(id)) << id.value();
  }
  // The stand task above needs no networks and stays available; the walking task is the one left
  // out.
  EXPECT_FALSE(r->has_task(TaskMenuQV1::TASK_NOHLA_RL_WALK));
  // Networks are optional: one info line says the task is left out, and nothing is an error.
  int reported = 0;
  for (const auto& line : log.lines()) {
    // rfind with position 0 matches at the start of the line only, so this counts lines that begin
    // with the text.
    reported += line.rfind("INFO TASK_NOHLA_RL_WALK left out", 0) == 0 ? 1 : 0;
    EXPECT_NE(line.rfind("ERROR", 0), 0u) << line;
  }
  EXPECT_EQ(reported, 1) << log.text();
}

TEST_F(Qv1RobotTasks, StandTargetsReachTheLinkageActuatorsConverted) {
  const auto r = velmora_core::RobotTORVI::create<RobotQV1T1>();
  for (auto* pair : {&r->parallel_ankle_left, &r->parallel_ankle_right, &r->parallel_wrist_left,
                     &r->parallel_wrist_right}) {
    *pair = std::make_shared<ScalingPair>();  // inverse: first slot / 2, second / 3
  }
  r->control_period = 0.01;
  r->flag_calibration = velmora_core::FlagState::SET;  // an uncalibrated robot does not stand
  // One equal start value for every joint, so any difference in the targets comes from the linkage
  // conversion.
  std::fill(r->joint_urdf_group_measured_position.begin(),
            r->joint_urdf_group_measured_position.end(), 12.0);
  ASSERT_EQ(r->set_task_command(TaskMenuQV1::TASK_STAND_CONTROL), FunctionResult::SUCCESS);
  // Each cycle is update() and then execute(). Two are needed, because the first only switches the
  // servos on.
  r->update();
  r->execute();  // servo on
  r->update();
  r->execute();  // the start pose, in joint space
  for (int i = 0; i < kNumberOfJoints; ++i) {
    SCOPED_TRACE(i);
    double expected = 12.0;
    // The first slots of the ankle and wrist pairs, where 12.0 becomes 6.0. The second slots below
    // become 4.0, and joints outside a linkage keep 12.0.
    if (i == 4 || i == 10 || i == 23 || i == 30) expected = 12.0 / 2.0;
    if (i == 5 || i == 11 || i == 24 || i == 31) expected = 12.0 / 3.0;
    EXPECT_NEAR(r->joints[i]->target_position, expected, 1e-9);
  }
}

TEST_F(Qv1RobotTasks, TheWalkingConfigurationAddsTheLowerLimbOrSimpleTasksThatDriveTheLegs) {
  velmora_test::TempDir networks{"qv1_subset_tasks"};
  // Both networks are saved, so when a walking task is absent below the configuration is the cause
  // and not a file that could not be found. Their constant output of 0.1 makes the targets
  // predictable.
  velmora_test::save_network(networks.path() / "qv1/lower_limb/qv1_lower_limb_cpg_stack_actor.pt",
                             velmora_test::constant_network(12, 0.1));
  velmora_test::save_network(networks.path() / "qv1/simple/cpg_stack_actor.pt",
                             velmora_test::constant_network(10, 0.1));
  ::setenv("VELMORA_QVX_NETWORKS_DIR", networks.path().c_str(), 1);
  struct Case {
    const char* configuration;
    // other_walk is the walking task of the opposite configuration, which must not be registered.
    velmora_core::TaskId stand, walk, other_walk;
  };
  constexpr double kDeg = 180.0 / std::numbers::pi;
  for (const auto& c :
       {Case{"lower_limb", TaskMenuQV1::TASK_LOWER_LIMB_STAND, TaskMenuQV1::TASK_LOWER_LIMB_RL_WALK,
             TaskMenuQV1::TASK_SIMPLE_RL_WALK},
        Case{"simple", TaskMenuQV1::TASK_SIMPLE_STAND, TaskMenuQV1::TASK_SIMPLE_RL_WALK,
             TaskMenuQV1::TASK_LOWER_LIMB_RL_WALK}}) {
    SCOPED_TRACE(c.configuration);
    // Loaded before the robot is created, since the walking configuration decides which tasks are
    // registered.
    testing::load_config(
        std::string("sensor_usb_imu: {usb: [sim-a]}\nrobot: {walking_configuration: ") +
        c.configuration + "}\n");
    const auto r = velmora_core::RobotTORVI::create<RobotQV1T1>();
    EXPECT_TRUE(r->has_task(c.stand));
    EXPECT_TRUE(r->has_task(c.walk));
    EXPECT_TRUE(r->has_task(TaskMenuQV1::TASK_NOHLA_STAND));
    EXPECT_FALSE(r->has_task(c.other_walk));
    // The shortcuts follow the configuration too: circle starts its stand and triangle its walk.
    EXPECT_EQ(r->task_shortcuts.at("circle"), c.stand);
    EXPECT_EQ(r->task_shortcuts.at("triangle"), c.walk);

    // The ankle pairs are enough here, because this walk leaves the joints from 12 up, wrists
    // included, in NONE.
    for (auto* pair : {&r->parallel_ankle_left, &r->parallel_ankle_right}) {
      *pair = std::make_shared<ScalingPair>();  // inverse: first slot / 2, second / 3
    }
    r->flag_calibration = velmora_core::FlagState::SET;
    const auto walker = task::task_model<algorithm::CpgStackWalker>(*r, c.walk);
    ASSERT_TRUE(walker);
    // With no warm-up time the second tick already runs the policy; otherwise the targets would
    // not yet include the 0.1 offset.
    walker->warmup_period = 0.0;
    ASSERT_EQ(r->set_task_command(c.walk), FunctionResult::SUCCESS);
    for (int k = 0; k < 2; ++k) {  // the warm-up, then a policy tick
      r->update();
      ASSERT_EQ(r->execute(), FunctionResult::SUCCESS);
    }
    // The legs in POSITION at the walker's targets (default + 0.1 rad), the ankle pairs through
    // the robot's linkage conversion; the rest in NONE.
    std::vector<double> leg_deg(12);
    // Start from the whole-body default for all twelve leg joints. The simple network has ten
    // outputs, so joints its walker does not map keep this value.
    for (int i = 0; i < 12; ++i)
      leg_deg[i] = walker->joint_default_position_real_robot_whole_body[i] * kDeg;
    // Overwrites the mapped joints with default plus policy output. The sum is formed in radians
    // before converting, so 0.1 adds about 5.73 degrees.
    for (std::size_t k = 0; k < walker->index_of_joints_real_robot.size(); ++k) {
      leg_deg[walker->index_of_joints_real_robot[k]] =
          (walker->joint_default_position[k] + 0.1) * kDeg;
    }
    for (int i = 0; i < kNumberOfJoints; ++i) {
      SCOPED_TRACE(i);
      const auto& j = *r->joints[i];
      EXPECT_EQ(j.target_control_mode, i < 12 ? velmora_core::JointControlMode::POSITION
                                              : velmora_core::JointControlMode::NONE);
      if (i >= 12) continue;
      double expected = leg_deg[i];
      // Joints 4 and 10 are the first slots of the ankle pairs and 5 and 11 the second, so a leg
      // angle of 12 degrees would be commanded as 6 or 4.
      if (i == 4 || i == 10) expected = leg_deg[i] / 2.0;
      if (i == 5 || i == 11) expected = leg_deg[i] / 3.0;
      EXPECT_NEAR(j.target_position, expected, 1e-4);
    }
  }
  ::unsetenv("VELMORA_QVX_NETWORKS_DIR");
  // An unknown configuration name must stop the robot from being created; it does not fall back to
  // one of the known sets.
  testing::load_config("sensor_usb_imu: {usb: [sim-a]}\nrobot: {walking_configuration: crouch}\n");
  EXPECT_THROW(velmora_core::RobotTORVI::create<RobotQV1T1>(), RobotConfigError);
}

}  // namespace
}  // namespace velmora_qvx::robot::qv1
