// The lower-limb and simple stand and walking tasks on the task test robot, the walkers with
// test networks: registration, what each joint and actuator receives, the gamepad command.
#include <linux/input-event-codes.h>

#include <cstdlib>
#include <numbers>
#include <set>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/task_test_robot.hpp"
#include "support/test_networks.hpp"
#include "velmora_qvx/task/qv1/lower_limb/zd_task_qv1_lower_limb_rl_walk.hpp"
#include "velmora_qvx/task/qv1/lower_limb/zd_task_qv1_lower_limb_stand.hpp"
#include "velmora_qvx/task/qv1/simple/zd_task_qv1_simple_rl_walk.hpp"
#include "velmora_qvx/task/qv1/simple/zd_task_qv1_simple_stand.hpp"

namespace velmora_qvx::task::qv1 {
namespace {

using testing::TaskTestRobot;
using velmora_core::ActuatorControlMode;
using velmora_core::JointControlMode;
using velmora_core::RobotWorkSpace;
namespace ll_stand = lower_limb::zd_task_qv1_lower_limb_stand;
namespace ll_walk = lower_limb::zd_task_qv1_lower_limb_rl_walk;
namespace s_stand = simple::zd_task_qv1_simple_stand;
namespace s_walk = simple::zd_task_qv1_simple_rl_walk;

constexpr double kDeg = 180.0 / std::numbers::pi;
// The joints whose expected targets carry the robot double's linkage mark in the checks below.
const std::set<int> kAnkles{4, 5, 10, 11};

class JointSubsetTasks : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each network is built with as many outputs as its walker has model joints: 12 for the
    // lower-limb task and 10 for the simple one. The constant 0.1 makes the policy's offset from
    // the default pose predictable.
    velmora_test::save_network(networks.path() / "qv1/lower_limb/qv1_lower_limb_cpg_stack_actor.pt",
                               velmora_test::constant_network(12, 0.1));
    velmora_test::save_network(networks.path() / "qv1/simple/cpg_stack_actor.pt",
                               velmora_test::constant_network(10, 0.1));
    ::setenv("VELMORA_QVX_NETWORKS_DIR", networks.path().c_str(), 1);
    // Each call builds a fresh robot, which is why tests with several cases call SetUp() again
    // inside their loop.
    robot = velmora_core::RobotTORVI::create<TaskTestRobot>();
    robot->control_period = 0.01;
    // The ticks of all four tasks are bound to this robot up front; a test then registers just the
    // tasks it needs.
    robot->task_ticks.bind(ll_stand::kOptions.id, ll_stand::task_lower_limb_stand_ticks(*robot));
    robot->task_ticks.bind(ll_walk::kOptions.id, ll_walk::task_lower_limb_rl_walk_ticks(*robot));
    robot->task_ticks.bind(s_stand::kOptions.id, s_stand::task_simple_stand_ticks(*robot));
    robot->task_ticks.bind(s_walk::kOptions.id, s_walk::task_simple_rl_walk_ticks(*robot));
    // A different angle for each joint exposes index mistakes: joint 3 reads 1.5 degrees and joint
    // 10 reads 5.0.
    for (int i = 0; i < 32; ++i) robot->joint_urdf_group_measured_position[i] = 0.5 * i;
    for (auto& j : robot->joints) j->set_target_position_control_kp(-7.0);  // untouched mark
  }
  void TearDown() override {
    ::unsetenv("VELMORA_QVX_NETWORKS_DIR");
    // The joystick is shared by the whole process and outlives the fixture, so the forward axis is
    // centred here to keep one test's stick from steering the next.
    velmora_core::peripheral_joystick().apply_event(EV_ABS, ABS_Y, 0, -1, 1);
  }
  void select(velmora_core::TaskId id) {
    ASSERT_EQ(robot->set_task_command(id), FunctionResult::SUCCESS);
  }
  // A walker with no warm-up, so the second tick is a policy tick.
  std::shared_ptr<algorithm::CpgStackWalker> walker(velmora_core::TaskId id) {
    // The model is looked up by task id, so the tests register the task before they call this.
    auto model = task_model<algorithm::CpgStackWalker>(*robot, id);
    model->warmup_period = 0.0;
    return model;
  }

  velmora_test::TempDir networks{"subset_tasks"};
  std::shared_ptr<TaskTestRobot> robot;
};

TEST_F(JointSubsetTasks, RegistrationTypesAndTexts) {
  struct Case {
    velmora_core::TaskId id;
    std::function<FunctionResult(TaskFunctionType)> add;
    // The expected text is kept per task because the lower-limb walk words its error differently
    // from the other three.
    const char* bad_text;
  };
  auto& r = *robot;
  for (const auto& c :
       {Case{velmora_core::TaskId{1030},
             [&](TaskFunctionType t) {
               return ll_stand::add_task_lower_limb_stand(r, r.task_ticks, t);
             },
             "Unknown type: 7"},
        Case{velmora_core::TaskId{1031},
             [&](TaskFunctionType t) {
               return ll_walk::add_task_lower_limb_rl_walk(r, r.task_ticks, t);
             },
             "Invalid task type: 7"},
        Case{velmora_core::TaskId{1040},
             [&](TaskFunctionType t) { return s_stand::add_task_simple_stand(r, r.task_ticks, t); },
             "Unknown type: 7"},
        Case{
            velmora_core::TaskId{1041},
            [&](TaskFunctionType t) { return s_walk::add_task_simple_rl_walk(r, r.task_ticks, t); },
            "Unknown type: 7"}}) {
    SCOPED_TRACE(c.id.value());
    try {
      c.add(static_cast<TaskFunctionType>(7));
      // ADD_FAILURE records the problem without leaving the loop, so the remaining checks and
      // tasks still run.
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.bad_text);
    }
    // A refused type must leave nothing behind under the id.
    EXPECT_FALSE(r.has_task(c.id));
    // ZENOH: registered, and its tick does nothing.
    ASSERT_EQ(c.add(TaskFunctionType::ZENOH), FunctionResult::SUCCESS);
    select(c.id);
    EXPECT_EQ(r.tick(), FunctionResult::SUCCESS);
    for (const auto& j : r.joints) EXPECT_EQ(j->target_control_mode, JointControlMode::NONE);
    // Adding the same id again with another type must succeed, although the task is already
    // registered and selected.
    ASSERT_EQ(c.add(TaskFunctionType::LEGACY), FunctionResult::SUCCESS);
  }
}

TEST_F(JointSubsetTasks, StandsSwitchTheServosOnThenHoldEveryJoint) {
  struct Case {
    velmora_core::TaskId id;
    int model_joints;
    bool gains;
  };
  for (const auto& c :
       {Case{ll_stand::kOptions.id, 12, true}, Case{s_stand::kOptions.id, 10, false}}) {
    SCOPED_TRACE(c.id.value());
    // Starts the case on a new robot, so modes, targets and gain marks from the previous case
    // cannot satisfy its checks.
    SetUp();
    if (c.gains) {
      ll_stand::add_task_lower_limb_stand(*robot, robot->task_ticks);
    } else {
      s_stand::add_task_simple_stand(*robot, robot->task_ticks);
    }
    select(c.id);
    ASSERT_EQ(robot->tick(), FunctionResult::SUCCESS);  // servo on, nothing else
    EXPECT_EQ(robot->work_space, RobotWorkSpace::ACTUATOR_SPACE);
    for (const auto& a : robot->actuators)
      EXPECT_EQ(a->target_servo, ActuatorControlMode::SERVO_ON);
    for (const auto& j : robot->joints) EXPECT_EQ(j->target_control_mode, JointControlMode::NONE);

    ASSERT_EQ(robot->tick(), FunctionResult::SUCCESS);  // the measured pose, every joint
    EXPECT_EQ(robot->work_space, RobotWorkSpace::JOINT_SPACE);
    const auto& pose = task_model<algorithm::StagedStandController>(*robot, c.id)
                           ->joint_default_position_real_robot_whole_body;
    for (int i = 0; i < 32; ++i) {
      SCOPED_TRACE(i);
      const auto& j = *robot->joints[i];
      EXPECT_EQ(j.target_control_mode, JointControlMode::POSITION);
      // The simple model has 10 joints: the first twelve without 5 and 11. The lower-limb model
      // has all twelve.
      const bool driven = i < 12 && (c.model_joints == 12 || (i != 5 && i != 11));
      // A driven joint holds its measured angle, so joint 3 stays at 1.5 degrees; any other takes
      // the default pose, converted from radians.
      double target = driven ? 0.5 * i : pose[i] * kDeg;
      if (kAnkles.contains(i)) target += TaskTestRobot::kLinkageMark;
      EXPECT_NEAR(j.target_position, target, 1e-9);
      // Compares two booleans: with gains, no joint may still hold the -7.0 mark; without gains,
      // every joint must.
      EXPECT_EQ(j.target_position_control_kp == -7.0, !c.gains);  // gains only on the first
      if (c.gains) {
        EXPECT_EQ(j.target_velocity_control_ki, 0.0);
      }
    }
    // A fixed value beside the computed ones: 0.2 rad is 11.4592 degrees, so joint 19 really moves
    // to a non-zero default.
    EXPECT_NEAR(robot->joints[19]->target_position, 11.4592, 1e-4);
  }
}

TEST_F(JointSubsetTasks, WalksDriveTheirLegsInPositionAndLeaveTheRestInNone) {
  struct Case {
    velmora_core::TaskId id;
    int model_joints;
    bool gains;
  };
  for (const auto& c :
       {Case{ll_walk::kOptions.id, 12, true}, Case{s_walk::kOptions.id, 10, false}}) {
    SCOPED_TRACE(c.id.value());
    SetUp();
    if (c.gains) {
      ll_walk::add_task_lower_limb_rl_walk(*robot, robot->task_ticks);
    } else {
      s_walk::add_task_simple_rl_walk(*robot, robot->task_ticks);
    }
    // Fetched after registration and changed before the first tick, so the shortened warm-up
    // applies from the start.
    const auto model = walker(c.id);
    select(c.id);
    ASSERT_EQ(robot->tick(), FunctionResult::SUCCESS);  // warm-up: the default pose
    ASSERT_EQ(robot->tick(), FunctionResult::SUCCESS);  // policy: default + 0.1 rad
    EXPECT_EQ(robot->work_space, RobotWorkSpace::JOINT_SPACE);
    // Counts model joints, while i counts robot joints. They part in the simple walker: joint 5 is
    // skipped, so joint 6 uses entry 5 and joint 10 uses entry 9.
    std::size_t k = 0;
    for (int i = 0; i < 32; ++i) {
      SCOPED_TRACE(i);
      const auto& j = *robot->joints[i];
      const bool model_joint = i < 12 && (c.model_joints == 12 || (i != 5 && i != 11));
      // The ankle rolls of the simple walker follow their pitch: one linkage, both actuators.
      EXPECT_EQ(j.target_control_mode,
                i < 12 ? JointControlMode::POSITION : JointControlMode::NONE);
      // k advances only for model joints, because the other branch does not evaluate k++. The
      // network's 0.1 rad adds about 5.73 degrees to a model joint; the rest are compared with the
      // whole-body default.
      double target = model_joint ? (model->joint_default_position[k++] + 0.1) * kDeg
                                  : model->joint_default_position_real_robot_whole_body[i] * kDeg;
      if (kAnkles.contains(i)) target += TaskTestRobot::kLinkageMark;
      EXPECT_NEAR(j.target_position, target, 1e-4);
      // As in the stand test, the mark must be gone from every joint if the task sets gains and be
      // intact on every joint if it does not.
      EXPECT_EQ(j.target_position_control_kp == -7.0, !c.gains);
    }
  }
}

TEST_F(JointSubsetTasks, TheLowerLimbWalkFollowsTheGamepadTheSimpleWalkStandsStill) {
  ll_walk::add_task_lower_limb_rl_walk(*robot, robot->task_ticks);
  // Both walkers are registered on one robot and see the same stick position, so a difference in
  // their commands comes from the tasks.
  s_walk::add_task_simple_rl_walk(*robot, robot->task_ticks);
  auto& pad = velmora_core::peripheral_joystick();
  pad.apply_event(EV_ABS, ABS_Y, -1, -1, 1);  // left stick pushed away: forward
  pad.apply_event(EV_ABS, ABS_X, -1, -1, 1);  // and to the left: +y
  pad.apply_event(EV_ABS, ABS_RX, 1, -1, 1);  // right stick right: turn right
  for (const auto id : {ll_walk::kOptions.id, s_walk::kOptions.id}) {
    const auto model = walker(id);
    select(id);
    // The first tick is the warm-up answer; the command is checked after the second, which runs
    // the policy.
    robot->tick();
    robot->tick();
    const bool gamepad = id == ll_walk::kOptions.id;
    // Full deflection gives 0.5 forward, 0.5 to the left and -0.35 for the right turn, so turning
    // right is negative. The simple walker must keep three zeros.
    EXPECT_EQ(model->commands,
              gamepad ? (std::array<float, 3>{0.5f, 0.5f, -0.35f}) : (std::array<float, 3>{}))
        << id.value();
  }
  // TearDown centres only ABS_Y, so the two other axes moved here are released by the test itself.
  pad.apply_event(EV_ABS, ABS_X, 0, -1, 1);
  pad.apply_event(EV_ABS, ABS_RX, 0, -1, 1);
}

TEST_F(JointSubsetTasks, AWalkWithoutAnInertialReadingOrNetworkSendsNothing) {
  s_walk::add_task_simple_rl_walk(*robot, robot->task_ticks);
  select(s_walk::kOptions.id);
  // An empty quaternion stands for a sensor that has not delivered; the tick must fail with
  // exactly one log line.
  robot->sensor_usb_imu_group_measured_quat.clear();
  {
    velmora_test::LogCapture log;
    EXPECT_EQ(robot->tick(), FunctionResult::FAIL);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "ERROR task_simple_rl_walk_control() no inertial sensor reading"});
  }
  // The reading is restored first, so that the next failure can only come from the missing network
  // file.
  robot->sensor_usb_imu_group_measured_quat = {0, 0, 0, 1};
  std::filesystem::remove(networks.path() / "qv1/simple/cpg_stack_actor.pt");
  ::setenv("VELMORA_QVX_NETWORKS_DIR", networks.path().c_str(), 1);
  s_walk::add_task_simple_rl_walk(*robot, robot->task_ticks);  // a walker that has not loaded
  EXPECT_EQ(robot->tick(), FunctionResult::FAIL);
  // Checked after both failures: neither may have put a joint into position mode.
  for (const auto& j : robot->joints) EXPECT_EQ(j->target_control_mode, JointControlMode::NONE);
}

}  // namespace
}  // namespace velmora_qvx::task::qv1
