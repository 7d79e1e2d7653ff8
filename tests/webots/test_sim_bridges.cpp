// The simulation bridges on the kinematic world: their records, the stand sequence, task
// switching with its console lines and motor commands, the output stage's drive flags, the
// walking tasks' command scaling, decimation and gains.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge_rig.hpp"
#include "velmora_qvx/algorithm/cpg_stack_variants.hpp"
#include "velmora_qvx/algorithm/nohla_rl_walker.hpp"
#include "velmora_qvx/algorithm/qv1/simple/zd_algorithm_qv1_simple_rl_walk.hpp"
#include "velmora_qvx/webots/bridge_tables.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1_lower_limb.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1_nohla.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1_nowhla.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1_simple.hpp"
#include "velmora_qvx/webots/qv2/zd_webots_qv2.hpp"
#include "velmora_qvx/webots/qvmini1/zd_webots_qvmini1.hpp"
#include "velmora_qvx/webots/qvtiny1/zd_webots_qvtiny1.hpp"

namespace {

using namespace velmora_test;
using namespace velmora_qvx::webots;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using velmora_core::FlagState;
using velmora_core::webots::WebotsJoystickType;

qv1::NowhlaBridgeOptions stand_in_options() {
  qv1::NowhlaBridgeOptions options;
  options.walkers = stand_in_walker_factory(stand_in_network_folder());
  options.actuators.directory = stand_in_network_folder() / "actuators";
  return options;
}

using MakeBridge =
    std::function<std::unique_ptr<SimBridge>(double sim_dt, std::shared_ptr<SimBackend>)>;

struct BridgeCase {
  std::string name;
  const BridgeTable& (*bridge_table)();
  MakeBridge make;
  std::vector<std::string> tasks;  // printed members, in task order
  bool walking;
};

std::vector<BridgeCase> bridge_cases() {
  return {
      {"WebotsQV1",
       webots_qv1_table,
       [](double dt, auto w) { return std::make_unique<qv1::WebotsQV1>(dt, w); },
       {"WebotsQV1Task.IDLE", "WebotsQV1Task.STAND"},
       false},
      {"WebotsQV2",
       webots_qv2_table,
       [](double dt, auto w) { return std::make_unique<qv2::WebotsQV2>(dt, w); },
       {"WebotsQV2Task.IDLE", "WebotsQV2Task.STAND"},
       false},
      {"WebotsQVMini1",
       webots_qvmini1_table,
       [](double dt, auto w) { return std::make_unique<qvmini1::WebotsQVMini1>(dt, w); },
       {"WebotsQVMini1Task.IDLE", "WebotsQVMini1Task.STAND"},
       false},
      {"WebotsQVTiny1",
       webots_qvtiny1_table,
       [](double dt, auto w) { return std::make_unique<qvtiny1::WebotsQVTiny1>(dt, w); },
       {"WebotsQVTiny1Task.IDLE", "WebotsQVTiny1Task.STAND"},
       false},
      {"WebotsQV1Simple",
       webots_qv1_simple_table,
       [](double dt, auto w) {
         return std::make_unique<qv1::WebotsQV1Simple>(dt, w, stand_in_options());
       },
       {"WebotsQV1SimpleTask.IDLE", "WebotsQV1SimpleTask.STAND", "WebotsQV1SimpleTask.RL_AIRTIME",
        "WebotsQV1SimpleTask.RL_CPG_STACK", "WebotsQV1SimpleTask.RL_CPG_STACK_DIC"},
       true},
      {"WebotsQV1LowerLimb",
       webots_qv1_lower_limb_table,
       [](double dt, auto w) {
         return std::make_unique<qv1::WebotsQV1LowerLimb>(dt, w, stand_in_options());
       },
       {"WebotsQV1LowerLimbTask.IDLE", "WebotsQV1LowerLimbTask.STAND",
        "WebotsQV1LowerLimbTask.RL_CPG_STACK"},
       true},
      {"WebotsQV1Nohla",
       webots_qv1_nohla_table,
       [](double dt, auto w) {
         // The system's nohla walker, on networks made by the tests.
         qv1::WalkingBridgeOptions options;
         options.network_directory = stand_in_network_folder();
         return std::make_unique<qv1::WebotsQV1Nohla>(dt, w, options);
       },
       {"WebotsQV1NohlaTask.IDLE", "WebotsQV1NohlaTask.STAND", "WebotsQV1NohlaTask.RL_WALK"},
       true},
      {"WebotsQV1Nowhla",
       webots_qv1_nowhla_table,
       [](double dt, auto w) {
         return std::make_unique<qv1::WebotsQV1Nowhla>(dt, w, stand_in_options());
       },
       {"WebotsQV1NowhlaTask.IDLE", "WebotsQV1NowhlaTask.STAND",
        "WebotsQV1NowhlaTask.RL_WALK_ENCODER", "WebotsQV1NowhlaTask.RL_STAIR_ENCODER"},
       true},
  };
}

class Bridges : public ::testing::TestWithParam<BridgeCase> {
 protected:
  // A bridge on its kinematic world with the scripted pad and its console captured.
  std::unique_ptr<SimBridge> make(double sim_dt = 1.0) {
    world = world_for(GetParam().bridge_table());
    auto bridge = GetParam().make(sim_dt, world);
    pad.attach(*bridge);
    bridge->console = [this](const std::string& line) { lines.push_back(line); };
    return bridge;
  }
  std::vector<std::string> take_lines() { return std::exchange(lines, {}); }

  std::shared_ptr<KinematicBackend> world;
  ScriptPad pad;
  std::vector<std::string> lines;
};

TEST_P(Bridges, RecordFollowsTheBridgesTable) {
  auto bridge = make();
  const BridgeTable& bridge_table = GetParam().bridge_table();
  const int n = static_cast<int>(bridge_table.joints.size());
  EXPECT_EQ(bridge->robot_name, bridge_table.robot_name);
  EXPECT_EQ(bridge->joystick.type, WebotsJoystickType::PS5);
  EXPECT_EQ(bridge->num_of_legs, 2);
  EXPECT_EQ(bridge->num_of_joints, n);
  EXPECT_EQ(bridge->num_of_links, n);
  ASSERT_EQ(bridge->joint_position_sensors_name.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(bridge->joint_position_sensors_name[i], bridge->joints_name[i] + "_sensor");
    EXPECT_EQ(bridge->joint_pd_control_min[i], -bridge->joint_pd_control_max[i]);
  }
  EXPECT_EQ(bridge->joints_kp, std::vector<double>(n, 0.0));
  EXPECT_EQ(bridge->joints_kd, std::vector<double>(n, 0.0));
  EXPECT_THAT(bridge->imus_name, ElementsAre("inertial unit"));
  EXPECT_THAT(bridge->gyros_name, ElementsAre("gyro"));
  EXPECT_THAT(bridge->accelerometers_name, ElementsAre("accelerometer"));
  std::vector<std::string> tasks;
  for (std::size_t i = 0; i < bridge->tasks.size(); ++i) {
    tasks.push_back(bridge->task_text(static_cast<int>(i)));
  }
  EXPECT_EQ(tasks, GetParam().tasks);
  EXPECT_EQ(bridge->task_selected, 1);
  EXPECT_EQ(bridge->task_assigned, 1);
  EXPECT_EQ(bridge->task_assigned_last, 1);
  ASSERT_EQ(bridge->joint_pd_control_target_buffer.size(), 1u);
  EXPECT_TRUE(bridge->joint_pd_control_target_buffer[0].isZero());
  EXPECT_EQ(bridge->joint_pd_control_target_buffer[0].size(), n);
  EXPECT_EQ(bridge->flag_record, FlagState::CLEAR);
  EXPECT_EQ(bridge->record_length, 5000);
  EXPECT_EQ(bridge->task_algorithm_model, nullptr);
  ASSERT_TRUE(bridge->start());
  EXPECT_EQ(bridge->task_algorithm_model, &bridge->stand_algorithm_model());
}

// Spot checks of each bridge's gain table: single rows (index, motor, kp, kd, torque limit), to
// four decimals.
TEST(BridgeTables, GainsAndLimitsOfSingleRows) {
  struct Row {
    const BridgeTable& bridge_table;
    std::size_t index;
    const char* motor;
    double kp, kd, limit;
  };
  const Row rows[] = {
      {webots_qv1_table(), 0, "l_hip_roll", 251.625, 14.72, 100.0},
      {webots_qv1_table(), 31, "r_hand_yaw", 10.0, 1.0, 10.0},
      {webots_qv2_table(), 4, "left_ankle_roll_joint", 10.9885, 0.5991, 51.0},
      {webots_qv2_table(), 5, "left_ankle_pitch_joint", 0.25, 0.01, 29.1},
      {webots_qv2_table(), 28, "right_wrist_roll_joint", 10.0, 1.0, 29.4},
      {webots_qvmini1_table(), 2, "l_hip_pitch", 200.0, 11.0, 150.0},
      {webots_qvmini1_table(), 12, "waist_yaw", 362.5214, 10.0833, 82.5},
      {webots_qvtiny1_table(), 28, "r_hand_yaw", 10.0, 1.0, 10.0},
      {webots_qv1_simple_table(), 0, "l_hip_roll", 76.3944, 19.0986, 60.0},
      {webots_qv1_simple_table(), 4, "l_ankle_pitch", 22.9183, 5.7296, 18.0},
      {webots_qv1_simple_table(), 9, "r_ankle_pitch", 22.9183, 5.7296, 18.0},
      {webots_qv1_lower_limb_table(), 2, "l_hip_pitch", 165.5211, 41.3803, 130.0},
      {webots_qv1_lower_limb_table(), 11, "r_ankle_roll", 11.4592, 2.8648, 9.0},
      {webots_qv1_nohla_table(), 3, "l_knee_pitch", 200.0, 11.0, 130.0},
      {webots_qv1_nohla_table(), 12, "waist_yaw", 362.5214, 10.0833, 82.5},
      {webots_qv1_nohla_table(), 22, "r_elbow_pitch", 112.06, 3.1, 30.0},
      {webots_qv1_nowhla_table(), 3, "l_knee_pitch", 200.0, 11.0, 150.0},
      {webots_qv1_nowhla_table(), 19, "r_elbow_pitch", 112.06, 3.1, 30.0},
  };
  for (const auto& r : rows) {
    const auto& row = r.bridge_table.joints[r.index];
    SCOPED_TRACE(std::string(r.bridge_table.robot_name) + " " + std::to_string(r.index));
    EXPECT_STREQ(row.motor, r.motor);
    EXPECT_NEAR(row.kp, r.kp, 5e-5);
    EXPECT_NEAR(row.kd, r.kd, 5e-5);
    EXPECT_EQ(row.limit, r.limit);
  }
  // A 45 degree error at rest asks for exactly the limit with the simple and lower-limb gains.
  for (const auto& row : webots_qv1_lower_limb_table().joints) {
    EXPECT_NEAR(row.kp * 0.25 * std::numbers::pi, row.limit, 1e-12);
  }
  EXPECT_EQ(webots_qv1_table().joints.size(), 32u);
  EXPECT_EQ(webots_qvmini1_table().joints.size(), 29u);  // the small robots' own 29 joints
}

// STAND from a bent pose, at a 10 ms step: the stand model's 2.0 s move is 200 steps.
TEST_P(Bridges, StandRunsTheStandModelEveryStepWithoutTouchingTheMotorsAtStart) {
  auto bridge = make(10.0);
  const int n = bridge->num_of_joints;
  for (int i = 0; i < n; ++i) world->set_joint_position(i, 0.01 * (i + 1));
  const auto& stand = bridge->stand_algorithm_model();
  const bool counted = stand.timing() == velmora_qvx::algorithm::StandTiming::CALL_COUNT;
  const int move_steps = counted ? 100 : 200;

  ASSERT_TRUE(bridge->step());
  EXPECT_TRUE(bridge->joint_pd_control_target.isZero());
  // The first steps write no line and command no position 0: only the output step's drive, which
  // the stand model's flags make the position servo of every joint.
  EXPECT_TRUE(take_lines().empty());
  const auto first = take_commands(*world);
  EXPECT_EQ(count_mode(first, MotorMode::POSITION), n);
  EXPECT_EQ(static_cast<int>(first.size()), n);
  if (GetParam().bridge_table().output == BridgeOutput::FRAME) {
    // The frame's output step bounds each servo by the joint's torque bound of the table.
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(world->available_torque(i), bridge->joint_pd_control_max[i]) << i;
    }
  }

  ASSERT_TRUE(bridge->step());
  const Eigen::VectorXd start = bridge->joint_measured_position_value;
  EXPECT_EQ(bridge->joint_pd_control_target, start);
  for (int k = 0; k < move_steps; ++k) ASSERT_TRUE(bridge->step());
  // The last move step: start + (stand - start) x (move_steps - 1) / move_steps.
  const double last_ratio = (move_steps - 1.0) / move_steps;
  for (int i = 0; i < n; ++i) {
    const double pose = stand.joint_target_position[static_cast<std::size_t>(i)];
    EXPECT_NEAR(bridge->joint_pd_control_target[i], start[i] + (pose - start[i]) * last_ratio,
                1e-9);
  }
  ASSERT_TRUE(bridge->step());
  ASSERT_TRUE(bridge->step());
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(bridge->joint_pd_control_target[i],
              stand.joint_target_position[static_cast<std::size_t>(i)]);
  }
  EXPECT_TRUE(take_lines().empty());
}

TEST_P(Bridges, TaskChangesPrintOnceAndResetTheMotorsOnEnteringIdleOrStand) {
  auto bridge = make();
  const int n = bridge->num_of_joints;
  const std::string e = GetParam().bridge_table().enumeration;
  for (int k = 0; k < 5; ++k) ASSERT_TRUE(bridge->step());
  take_commands(*world);

  pad.idle();
  ASSERT_TRUE(bridge->step());
  EXPECT_THAT(take_lines(),
              ElementsAre("task_selected =  " + e + ".IDLE", "task_assigned =  " + e + ".IDLE",
                          "Info: robot task IDLE"));
  auto commands = take_commands(*world);
  ASSERT_EQ(static_cast<int>(commands.size()), n);  // position 0, in joint order, nothing else
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(commands[i].motor, i);
    EXPECT_EQ(commands[i].mode, MotorMode::POSITION);
    EXPECT_EQ(commands[i].value, 0.0);
  }
  EXPECT_EQ(bridge->task_algorithm_model, &bridge->stand_algorithm_model());
  const Eigen::VectorXd held = bridge->joint_pd_control_target;
  const auto stage = bridge->stand_algorithm_model().stage;
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(bridge->step());
  EXPECT_TRUE(take_lines().empty());
  EXPECT_TRUE(take_commands(*world).empty());
  EXPECT_EQ(bridge->joint_pd_control_target, held);
  EXPECT_EQ(bridge->stand_algorithm_model().stage, stage);
  EXPECT_EQ(bridge->task_assigned_last, 0);

  pad.assign(*bridge, 1);
  ASSERT_TRUE(bridge->step());
  EXPECT_THAT(take_lines(),
              ElementsAre("task_selected =  " + e + ".STAND", "task_assigned =  " + e + ".STAND",
                          "Info: robot task STAND"));
  commands = take_commands(*world);
  ASSERT_EQ(static_cast<int>(commands.size()), 2 * n);  // position 0 each, then the output step
  for (int i = 0; i < n; ++i) EXPECT_EQ(commands[i].value, 0.0);
  EXPECT_EQ(bridge->task_algorithm_model, &bridge->stand_algorithm_model());
}

class WalkingBridgeTasks : public Bridges {};

TEST_P(WalkingBridgeTasks, TakeTheirPolicyWithoutResettingTheMotors) {
  auto bridge = make();
  const int n = bridge->num_of_joints;
  const std::string e = GetParam().bridge_table().enumeration;
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(bridge->step());
  take_commands(*world);
  take_lines();
  const int last = static_cast<int>(bridge->tasks.size()) - 1;
  pad.assign(*bridge, last);
  ASSERT_TRUE(bridge->step());
  const auto& row = bridge->task_row(last);
  EXPECT_EQ(take_lines().back(), std::string("Info: robot task ") + row.member);
  EXPECT_EQ(bridge->task_algorithm_model, &bridge->walking_model(row.walker).algorithm());
  // The policy drives every joint by its clipped PD torque (the nowhla walkers through their
  // PD-position flag), and no joint by position.
  auto commands = take_commands(*world);
  EXPECT_EQ(count_mode(commands, MotorMode::POSITION), 0);
  EXPECT_EQ(count_mode(commands, MotorMode::TORQUE), n);
  for (int i = 0; i < n; ++i) EXPECT_EQ(commands[i].value, bridge->joint_pd_control_output[i]);
  if (row.starts_recording) {
    EXPECT_EQ(bridge->flag_record, FlagState::SET);
  }

  // Back to STAND: the stand model again, the same object, resumed.
  pad.assign(*bridge, 1);
  ASSERT_TRUE(bridge->step());
  EXPECT_EQ(take_lines().back(), "Info: robot task STAND");
  EXPECT_EQ(bridge->task_algorithm_model, &bridge->stand_algorithm_model());
  EXPECT_EQ(count_mode(take_commands(*world), MotorMode::POSITION), 2 * n);
}

INSTANTIATE_TEST_SUITE_P(All, Bridges, ::testing::ValuesIn(bridge_cases()),
                         [](const auto& info) { return info.param.name; });

std::vector<BridgeCase> walking_cases() {
  std::vector<BridgeCase> cases;
  for (auto& c : bridge_cases()) {
    if (c.walking) cases.push_back(c);
  }
  return cases;
}
INSTANTIATE_TEST_SUITE_P(All, WalkingBridgeTasks, ::testing::ValuesIn(walking_cases()),
                         [](const auto& info) { return info.param.name; });

//---- walking tasks ----------------------------------------------------------------------------

TEST(BridgeCommands, SticksAreNegatedAndScaledUnclipped) {
  struct Case {
    std::array<double, 2> left, right;
    std::array<double, 3> scale, expected;
  };
  const Case cases[] = {
      {{0, 0}, {0, 0}, {0.75, 0.5, 1.0}, {0, 0, 0}},
      {{0, -1.0}, {0, 0}, {0.75, 0.5, 1.0}, {0.75, 0, 0}},             // CPG stack forward
      {{0, -1.0}, {0, 0}, {0.5, 0.5, 0.5}, {0.5, 0, 0}},               // airtime forward
      {{0, 0}, {1.0, 0}, {0.5, 0.5, 0.5}, {0, 0, -0.5}},               // airtime yaw
      {{1.2, 0}, {0, 0}, {0.75, 0.5, 1.0}, {0, -0.6, 0}},              // beyond 1: not clipped
      {{0, -2.0}, {0, 0}, {0.7, 0.7, 0.35}, {1.4, 0, 0}},              // nohla
      {{0.5, -1.0}, {0.4, 0}, {0.7, 0.7, 0.35}, {0.7, -0.35, -0.14}},  // nowhla
  };
  for (const auto& c : cases) {
    const auto got = stick_command(c.left, c.right, c.scale);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(got[k], c.expected[k], 1e-15);
  }
}

TEST(BridgeSteps, DecimationByStepAndStepsTheModelsCannotRun) {
  // Whole simulator steps in a 20 ms (simple, lower-limb) or 10 ms (nohla) policy period.
  const std::pair<int, int> twenty[] = {{1, 20}, {2, 10}, {3, 6},  {4, 5}, {5, 4},
                                        {8, 2},  {10, 2}, {16, 1}, {20, 1}};
  for (const auto& [step, decimation] : twenty)
    EXPECT_EQ(policy_decimation(20, step, "x"), decimation);
  const std::pair<int, int> ten[] = {{1, 10}, {3, 3}, {4, 2}, {5, 2}, {6, 1}, {10, 1}};
  for (const auto& [step, decimation] : ten)
    EXPECT_EQ(policy_decimation(10, step, "x"), decimation);

  // A bridge refuses the step at construction, naming itself, instead of building a policy that
  // cannot run (or ending the process).
  const BridgeTable& simple = webots_qv1_simple_table();
  try {
    qv1::WebotsQV1Simple bridge(21, world_for(simple), stand_in_options());
    FAIL() << "a 21 ms step was accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_THAT(e.what(), HasSubstr("WebotsQV1Simple: a simulator step of 21 ms"));
  }
  qv1::WalkingBridgeOptions nohla;
  nohla.network_directory = stand_in_network_folder();
  EXPECT_THROW(qv1::WebotsQV1Nohla(11, world_for(webots_qv1_nohla_table()), nohla),
               std::invalid_argument);
  EXPECT_NO_THROW(qv1::WebotsQV1Nohla(10, world_for(webots_qv1_nohla_table()), nohla));

  // The policies are built with the step as their period and the whole decimation.
  std::vector<WalkerRequest> requests;
  auto options = stand_in_options();
  const auto inner = options.walkers;
  options.walkers = [&](const WalkerRequest& r) {
    requests.push_back(r);
    return inner(r);
  };
  qv1::WebotsQV1Simple bridge(3, world_for(simple), options);
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_DOUBLE_EQ(r.dt, 0.003);
    EXPECT_EQ(r.decimation, 6);
  }
  requests.clear();
  qv1::WebotsQV1Nowhla nowhla(2, world_for(webots_qv1_nowhla_table()), options);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_DOUBLE_EQ(requests[0].dt, 0.04);  // 20 steps of 2 ms between two runs
  EXPECT_EQ(requests[0].decimation, 1);
  // The stand models take the simulator's step as their period, so their move lasts 2.0 s.
  EXPECT_DOUBLE_EQ(bridge.stand_algorithm_model().motion_dt, 0.003);
}

// A walker whose every action is its forward command: its targets show when it ran and what
// command it saw.
std::unique_ptr<BridgeWalkingModel> command_echo_walker(const StandInWalkerTable& table,
                                                        int decimation) {
  static TempDir dir("echo_walker");
  const int n = static_cast<int>(table.default_pose.size());
  const auto file = dir.path() / ("echo_" + std::to_string(n) + ".pt");
  if (!std::filesystem::exists(file)) {
    save_network(file, "    return x[:, 0:" + std::to_string(n) + "] * 0.0 + x[:, 0:1]\n");
  }
  return std::make_unique<StandInWalker>(table, decimation, file);
}

TEST(WalkingBridges, PolicyRunsEveryDecimationThStepWithTheScaledCommandAndItsGains) {
  auto world = world_for(webots_qv1_lower_limb_table());
  qv1::WalkingBridgeOptions options;
  options.walkers = [](const WalkerRequest& r) {
    return command_echo_walker(lower_limb_cpg_stack_walker_table(), r.decimation);
  };
  qv1::WebotsQV1LowerLimb bridge(1, world, options);
  ScriptPad pad;
  pad.attach(bridge);
  bridge.console = [](const std::string&) {};
  const auto table = lower_limb_cpg_stack_walker_table();
  // The stand move lasts 2.0 s of simulated time: 2001 steps at 1 ms.
  for (int k = 0; k < 2010; ++k) ASSERT_TRUE(bridge.step());
  const Eigen::VectorXd stand = bridge.joint_pd_control_target;
  const Eigen::VectorXd stand_kp = bridge.joint_pd_control_kp;

  pad.sticks(0.0, -0.4, 0.0);  // forward 0.4 x 0.75 m/s
  pad.assign(bridge, 2);
  ASSERT_TRUE(bridge.step());  // warm-up call: the default pose
  for (int i = 0; i < 12; ++i) EXPECT_EQ(bridge.joint_pd_control_target[i], table.default_pose[i]);
  EXPECT_NEAR((bridge.joint_pd_control_target - stand).cwiseAbs().maxCoeff(), 0.0, 2e-6);
  // The policy's gains from the first walking step on.
  EXPECT_NEAR(bridge.joint_pd_control_kp[0], 229.1831, 1e-4);
  EXPECT_NEAR(bridge.joint_pd_control_kd[0], 229.1831 / 20, 1e-4);
  EXPECT_NE(bridge.joint_pd_control_kp, stand_kp);

  std::vector<double> forward_seen;
  for (int k = 1; k <= 60; ++k) {
    if (k == 5) pad.sticks(0.0, -0.8, 0.0);
    ASSERT_TRUE(bridge.step());
    forward_seen.push_back((bridge.joint_pd_control_target[0] - table.default_pose[0]) / 0.25);
  }
  EXPECT_NEAR(bridge.last_commands[0], 0.6, 1e-12);
  // Runs on calls 1, 21, 41 after the warm-up: the target changes only there.
  EXPECT_NEAR(forward_seen[0], 0.3, 1e-6);
  EXPECT_NEAR(forward_seen[19], 0.3, 1e-6);
  EXPECT_NEAR(forward_seen[20], 0.6, 1e-6);
  EXPECT_NEAR(forward_seen[59], 0.6, 1e-6);

  // Back to STAND: the stand pose at once, and the policy's gains stay.
  pad.assign(bridge, 1);
  ASSERT_TRUE(bridge.step());
  EXPECT_EQ(bridge.joint_pd_control_target, stand);
  EXPECT_NEAR(bridge.joint_pd_control_kp[0], 229.1831, 1e-4);
}

TEST(WalkingBridges, SimpleBridgeScalesEachPolicysCommandByItsOwnRanges) {
  auto world = world_for(webots_qv1_simple_table());
  qv1::WebotsQV1Simple bridge(1, world, stand_in_options());
  ScriptPad pad;
  pad.attach(bridge);
  bridge.console = [](const std::string&) {};
  pad.sticks(0.0, -1.0, 1.0);
  const struct {
    int task;
    std::array<double, 3> command;
    double kd0;
  } cases[] = {{2, {0.5, 0.0, -0.5}, 60 / (0.25 * std::numbers::pi) / 4},
               {3, {0.75, 0.0, -1.0}, 60 / (std::numbers::pi / 12) / 20},
               {4, {0.75, 0.0, -1.0}, 60 / (std::numbers::pi / 12) / 4}};
  for (const auto& c : cases) {
    pad.assign(bridge, c.task);
    ASSERT_TRUE(bridge.step());
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(bridge.last_commands[k], c.command[k], 1e-12);
    EXPECT_NEAR(bridge.joint_pd_control_kd[0], c.kd0, 1e-9) << c.task;
  }
}

// The simple and lower-limb bridges run the system's airtime and CPG-stack walkers (here on zero
// actors made by the tests).
TEST(WalkingBridges, CpgStackTasksRunTheSystemsWalkers) {
  qv1::WalkingBridgeOptions options;
  options.network_directory = stand_in_network_folder();
  auto world = world_for(webots_qv1_lower_limb_table());
  qv1::WebotsQV1LowerLimb bridge(2, world, options);
  bridge.console = [](const std::string&) {};
  ScriptPad pad;
  pad.attach(bridge);
  using Adapter = WalkControlModelAdapter<velmora_qvx::algorithm::CpgStackWalkerOf>;
  auto& walker = dynamic_cast<Adapter&>(bridge.rl_cpg_stack_algorithm_model()).policy();
  EXPECT_EQ(&walker.variant(), &velmora_qvx::algorithm::kLowerLimbCpgStack);
  EXPECT_EQ(walker.decimation, 10);  // a 2 ms step: every 10th call
  EXPECT_DOUBLE_EQ(walker.dt, 0.002);
  for (int k = 0; k < 1010; ++k) ASSERT_TRUE(bridge.step());
  pad.assign(bridge, 2);
  for (int k = 0; k < 25; ++k) ASSERT_TRUE(bridge.step()) << bridge.last_error();
  EXPECT_TRUE(walker.actor_loaded());
  EXPECT_EQ(bridge.task_algorithm_model, &walker);
  // Zero actions: the walker's default pose; its gains in the output stage.
  for (int i = 0; i < 12; ++i) {
    EXPECT_NEAR(bridge.joint_pd_control_target[i], walker.joint_default_position[i], 1e-6);
    EXPECT_EQ(bridge.joint_pd_control_kp[i], walker.pd_control_kp_real_robot[i]);
  }
  EXPECT_NEAR(bridge.joint_pd_control_kp[0], 229.1831, 1e-4);

  // The simple bridge: the system's airtime walker too (its checkpoint is read by its first run).
  qv1::WebotsQV1Simple simple(1, world_for(webots_qv1_simple_table()), options);
  using Airtime = velmora_qvx::algorithm::qv1::simple::AlgorithmQV1SimpleRLAirtimeControlModel;
  auto& airtime =
      dynamic_cast<WalkControlModelAdapter<Airtime>&>(simple.rl_airtime_algorithm_model()).policy();
  EXPECT_EQ(airtime.decimation, 20);
  EXPECT_NE(dynamic_cast<WalkControlModelAdapter<velmora_qvx::algorithm::CpgStackWalkerOf>*>(
                &simple.rl_cpg_stack_dic_algorithm_model()),
            nullptr);
}

// The output stage's PD law on the nowhla hip roll (kp 251.625, kd 14.72, +-100 N·m).
TEST(OutputStage, ClippedPdLawOfAJoint) {
  auto world = world_for(webots_qv1_nowhla_table());
  auto options = stand_in_options();
  options.actuators.use_actuator_networks = false;  // the PD law alone
  qv1::WebotsQV1Nowhla bridge(1, world, options);
  bridge.console = [](const std::string&) {};
  ASSERT_TRUE(bridge.start());
  const struct {
    double target, velocity, torque;
  } cases[] = {{0.2, 0.0, 50.325}, {0.5, 0.0, 100.0}, {-0.5, 0.0, -100.0}, {0.0, 1.0, -14.72}};
  for (const auto& c : cases) {
    bridge.joint_measured_position_value.setZero();
    bridge.joint_measured_velocity_value.setZero();
    bridge.joint_measured_velocity_value[0] = c.velocity;
    bridge.joint_pd_control_target.setZero();
    bridge.joint_pd_control_target[0] = c.target;
    bridge.control_loop_output();
    EXPECT_DOUBLE_EQ(bridge.joint_pd_control_output[0], c.torque);
    EXPECT_EQ(bridge.joint_pd_control_target_to_sim, bridge.joint_pd_control_target);
  }
}

}  // namespace
