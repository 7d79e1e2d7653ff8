// The QV1 robot without devices: construction from the configuration and the joint table, the
// published state, the control dispatch by mode and the linkage stages (with stand-in solvers).
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/velmora_core/fake_device_link.hpp"
#include "qv1_test_support.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_qvx/predefine/zd_robot_type.hpp"
#include "velmora_qvx/task/encoder_home.hpp"

namespace velmora_qvx::robot::qv1 {
namespace {

using namespace velmora_core;
using testing::CapturedLog;
using testing::load_config;
using testing::ScalingPair;

constexpr double kRad = 180.0 / std::numbers::pi;

class Qv1Robot : public ::testing::Test {
 protected:
  void SetUp() override { load_config("sensor_usb_imu: {usb: [sim-a]}\n"); }
  void TearDown() override { gl_config().clear(); }

  std::shared_ptr<RobotQV1T1> make() { return RobotTORVI::create<RobotQV1T1>(); }

  // Stand-in solvers on every linkage, so conversions are easy to predict.
  static void use_scaling_solvers(RobotQV1T1& r) {
    r.parallel_ankle_left = std::make_shared<ScalingPair>();
    r.parallel_ankle_right = std::make_shared<ScalingPair>();
    r.parallel_wrist_left = std::make_shared<ScalingPair>();
    r.parallel_wrist_right = std::make_shared<ScalingPair>();
  }

  // Actuator readings such that joint i reads `joint_value(i)` (homes are 0, ratios 1).
  static void set_joint_readings(RobotQV1T1& r, double (*joint_value)(int)) {
    for (int i = 0; i < kNumberOfJoints; ++i) {
      r.actuators[i]->measured_position = r.joints[i]->direction * joint_value(i);
      r.actuators[i]->measured_velocity = r.joints[i]->direction * 10.0 * joint_value(i);
      r.actuators[i]->measured_kinetic = r.joints[i]->direction * 0.5;
    }
  }
};

TEST_F(Qv1Robot, ConstructsFromTheJointTableWithItsIdentity) {
  load_config("robot: {name: QV2, mechanism: T1}\nsensor_usb_imu: {usb: [sim-a, sim-b]}\n");
  const auto r = make();
  EXPECT_EQ(r->robot_name, "QV2");  // the name is not checked against the class
  EXPECT_EQ(r->robot_mechanism_type, "T1");
  EXPECT_EQ(r->robot_type, predefine::RobotTypeQVX::QV1);
  EXPECT_FALSE(r->velmora_qvx_version.empty());
  ASSERT_EQ(r->joints.size(), 32u);
  ASSERT_EQ(r->actuators.size(), 32u);
  EXPECT_EQ(r->actuators[0]->ip, "192.168.137.70");
  EXPECT_EQ(r->actuators[31]->ip, "192.168.137.36");
  EXPECT_EQ(r->actuators[0]->type, ActuatorZDVDRType::VDR_TYPE_74D215);

  // Limits from radians, the sides' two differing rows, torque ratios.
  EXPECT_NEAR(r->joint_min_position[0], -5.16, 0.005);
  EXPECT_NEAR(r->joint_max_position[0], 45.26, 0.005);
  EXPECT_NEAR(r->joint_max_position[6], 5.16, 0.005);
  EXPECT_NEAR(r->joint_max_position[19], 187.36, 0.005);
  EXPECT_NEAR(r->joint_max_position[26], 32.66, 0.005);
  EXPECT_DOUBLE_EQ(r->joint_kinetic_reduction_ratio[0], 0.121 * 31);
  EXPECT_DOUBLE_EQ(r->joint_kinetic_reduction_ratio[22], 0.06 * 31);
  EXPECT_DOUBLE_EQ(r->joints[0]->max_position, 0.79 * kRad);
  EXPECT_DOUBLE_EQ(r->joints[4]->direction, -1.0);
  // Position and velocity gains reach the joints; PD gains stay on the robot only.
  EXPECT_DOUBLE_EQ(r->joints[1]->target_position_control_kp, 1.0228);
  EXPECT_DOUBLE_EQ(r->joints[1]->target_velocity_control_ki, 0.0);
  EXPECT_DOUBLE_EQ(r->joints[1]->target_pd_control_kp, 0.0);
  EXPECT_DOUBLE_EQ(r->joint_pd_control_kp[1], 362.5214);
  EXPECT_EQ(r->number_of_lower_body_joints, 12);
  EXPECT_EQ(r->number_of_upper_body_joints, 20);

  EXPECT_EQ(r->base_xyz, (std::array<double, 3>{0.0, 0.0, 0.9}));
  ASSERT_EQ(r->legs_connect_position.size(), 2u);
  EXPECT_DOUBLE_EQ(r->legs_connect_position[1][0], -0.3822);
  EXPECT_EQ(r->flag_actuator_communication_time_out.size(), 32u);
  EXPECT_EQ(r->number_of_sensor_usb_imu, 2);
  EXPECT_EQ(r->sensor_usb_imu_group_measured_quat.size(), 8u);
  EXPECT_EQ(r->sensor_usb_imu_group_measured_angle.size(), 6u);
  EXPECT_TRUE(r->end_effector_group);
  EXPECT_TRUE(r->end_effectors.empty());
  EXPECT_EQ(r->task_shortcuts.at("circle"), TaskMenuQV1::TASK_NOHLA_STAND);
  ASSERT_TRUE(r->has_task(TaskMenuRobotBase::TASK_SET_HOME));
  EXPECT_EQ(r->find_task(TaskMenuRobotBase::TASK_SET_HOME)->task_type, TaskType::ONESHOT);
  EXPECT_TRUE(r->find_task(TaskMenuRobotBase::TASK_SET_HOME)->task_model);
  EXPECT_EQ(r->task_shortcuts.at("triangle"), TaskMenuQV1::TASK_NOHLA_RL_WALK);
}

TEST_F(Qv1Robot, TaskModulesRegisterThroughTheInstallerBaseSetFirst) {
  std::vector<Qv1TaskSet> sets;
  set_qv1_task_installer([&](RobotQV1& robot, Qv1TaskSet set) {
    sets.push_back(set);
    if (set == Qv1TaskSet::T1) {
      robot.add_task(TaskMenuQV1::TASK_NOHLA_RL_WALK, nullptr,
                     [] { return FunctionResult::SUCCESS; });
    }
  });
  const auto r = make();
  set_qv1_task_installer(nullptr);
  EXPECT_EQ(sets, (std::vector<Qv1TaskSet>{Qv1TaskSet::BASE, Qv1TaskSet::T1}));
  // An uncalibrated robot refuses the walking task (and servo on).
  ASSERT_TRUE(r->has_task(TaskMenuQV1::TASK_NOHLA_RL_WALK));
  CapturedLog log("ERROR");
  EXPECT_EQ(r->find_task(TaskMenuQV1::TASK_NOHLA_RL_WALK)->task_function(), FunctionResult::FAIL);
  EXPECT_EQ(r->find_task(TaskMenuRobotBase::TASK_SERVO_ON)->task_function(), FunctionResult::FAIL);
  EXPECT_TRUE(log.has("refused: the robot has no home calibration")) << log.text();
  r->flag_calibration = FlagState::SET;
  EXPECT_EQ(r->find_task(TaskMenuQV1::TASK_NOHLA_RL_WALK)->task_function(),
            FunctionResult::SUCCESS);
}

TEST_F(Qv1Robot, StateDictionaryKeysUnitsAndLinkageSlots) {
  const auto r = make();
  const StateDict before = r->control_loop_get_state();
  const std::map<std::string, std::size_t> sizes{{"imu_quat", 4},
                                                 {"imu_euler_angle", 3},
                                                 {"imu_angular_velocity", 3},
                                                 {"imu_acceleration", 3},
                                                 {"joint_position", 32},
                                                 {"joint_velocity", 32},
                                                 {"joint_effort", 32},
                                                 {"joint_current", 32},
                                                 {"base_estimate_xyz", 3},
                                                 {"base_estimate_xyz_vel", 3}};
  for (const auto& [key, n] : sizes) {
    ASSERT_TRUE(before.contains(key)) << key;
    EXPECT_EQ(before.at(key).size(), n) << key;
  }

  use_scaling_solvers(*r);
  set_joint_readings(*r, [](int i) { return 1.0 + i; });
  for (int i = 0; i < 32; ++i) r->actuators[i]->measured_current = 0.25 * i;
  r->flag_calibration = FlagState::SET;
  r->control_loop_intf_update_state();
  const StateDict s = r->control_loop_get_state();
  // Plain joints: joint space as it is, degrees; current stays in joint space.
  EXPECT_NEAR(s.at("joint_position")[2], 3.0, 1e-12);
  EXPECT_NEAR(s.at("joint_velocity")[2], 30.0, 1e-12);
  EXPECT_NEAR(s.at("joint_current")[4], r->joints[4]->direction * 0.25 * 4, 1e-12);
  // Linkage pairs: the solver's forward (first slot × 2, second × 3) in URDF space only.
  for (const auto& [a, b] : {std::pair{4, 5}, {10, 11}, {23, 24}, {30, 31}}) {
    EXPECT_NEAR(s.at("joint_position")[a], 2.0 * (1.0 + a), 1e-12) << a;
    EXPECT_NEAR(s.at("joint_position")[b], 3.0 * (1.0 + b), 1e-12) << b;
    EXPECT_NEAR(s.at("joint_effort")[b], 3.0 * r->joint_group_measured_kinetic[b], 1e-12) << b;
    EXPECT_NEAR(r->joint_group_measured_position[a], 1.0 + a, 1e-12) << a;
  }
  // No neck on T1: the head joints pass through.
  EXPECT_NEAR(s.at("joint_position")[15], 16.0, 1e-12);
  // The simulated IMU sits as the T1 mounting expects: the level base at rest reads gravity,
  // -9.81 m/s² along z, and the identity attitude.
  EXPECT_NEAR(s.at("imu_acceleration")[2], -9.81, 1e-9);
  EXPECT_NEAR(s.at("imu_quat")[3], 1.0, 1e-12);
  EXPECT_EQ(s.at("base_estimate_xyz"), (std::vector<double>{0.0, 0.0, 0.9}));
  // Uncalibrated: no solver runs, URDF space is the joint-space copy.
  r->flag_calibration = FlagState::CLEAR;
  r->control_loop_intf_update_state();
  EXPECT_NEAR(r->control_loop_get_state().at("joint_position")[4], 5.0, 1e-12);
}

TEST_F(Qv1Robot, ForwardFailureKeepsTheLastPoseAndAsksForServoOffOnce) {
  const auto r = make();
  use_scaling_solvers(*r);
  auto left = std::static_pointer_cast<ScalingPair>(r->parallel_ankle_left);
  r->flag_calibration = FlagState::SET;
  set_joint_readings(*r, [](int) { return 1.0; });
  r->control_loop_update_state();
  set_joint_readings(*r, [](int) { return 7.0; });
  left->fail_forward = true;
  CapturedLog log("INFO");
  r->control_loop_update_state();
  r->control_loop_update_state();
  EXPECT_DOUBLE_EQ(r->joint_urdf_group_measured_position[4], 2.0);    // last good pitch
  EXPECT_DOUBLE_EQ(r->joint_urdf_group_measured_position[10], 14.0);  // right side goes on
  r->update();
  EXPECT_EQ(r->task_command, TaskMenuRobotBase::TASK_SERVO_OFF);
  const std::string text = log.text();
  const std::string warning =
      "control_loop_update_state() self.parallel_ankle_left.forward error: out of reach";
  EXPECT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_EQ(text.find(warning), text.rfind(warning)) << "said once per failing spell";
}

// What each control mode hands a plain joint (3) and a linkage joint (4) through the record.
struct ModeCase {
  const char* name;
  JointControlMode mode;
  double position;  // expected targets of joint 3, then of joint 4
  double velocity;
  double kinetic;
  double current;
  double linkage_position;
  double linkage_velocity;
  double linkage_kinetic;
};

class Qv1Dispatch : public Qv1Robot, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(Qv1Dispatch, EveryJointByItsModeLinkagePairsConverted) {
  const ModeCase& c = GetParam();
  const auto r = make();
  use_scaling_solvers(*r);
  set_joint_readings(*r, [](int) { return 0.0; });
  r->control_loop_update_state();
  // Targets set beforehand stay where the mode sets nothing.
  for (const auto& j : r->joints) {
    j->set_target_position(-1);
    j->set_target_velocity(-1);
    j->set_target_kinetic(-1);
    j->set_target_current(-1);
  }
  ControlRecord rec = ControlRecord::zeros(32);
  std::fill(rec.control_mode.begin(), rec.control_mode.end(), value_of(c.mode));
  std::fill(rec.position.begin(), rec.position.end(), 12.0);
  std::fill(rec.velocity.begin(), rec.velocity.end(), 6.0);
  std::fill(rec.effort.begin(), rec.effort.end(), 3.0);
  std::fill(rec.current.begin(), rec.current.end(), 1.5);
  std::fill(rec.pd_control_kp.begin(), rec.pd_control_kp.end(), 40.0);
  std::fill(rec.pd_control_kd.begin(), rec.pd_control_kd.end(), 2.0);
  ASSERT_EQ(r->control_loop_set_control(&rec), FunctionResult::SUCCESS);
  EXPECT_EQ(r->work_space, RobotWorkSpace::JOINT_SPACE);
  const JointRotary& plain = *r->joints[3];
  const JointRotary& link = *r->joints[4];
  EXPECT_DOUBLE_EQ(plain.target_position, c.position);
  EXPECT_DOUBLE_EQ(plain.target_velocity, c.velocity);
  EXPECT_DOUBLE_EQ(plain.target_kinetic, c.kinetic);
  EXPECT_DOUBLE_EQ(plain.target_current, c.current);
  EXPECT_DOUBLE_EQ(link.target_position, c.linkage_position);
  EXPECT_DOUBLE_EQ(link.target_velocity, c.linkage_velocity);
  EXPECT_DOUBLE_EQ(link.target_kinetic, c.linkage_kinetic);
  // The second slot of every pair is converted the other way (inverse of × 3); the wrist's
  // slots keep their meaning (roll first) in both directions.
  if (c.mode == JointControlMode::POSITION) {
    EXPECT_DOUBLE_EQ(r->joints[5]->target_position, 4.0);
    EXPECT_DOUBLE_EQ(r->joints[23]->target_position, 6.0);
    EXPECT_DOUBLE_EQ(r->joints[24]->target_position, 4.0);
    EXPECT_DOUBLE_EQ(r->joints[15]->target_position, 12.0);  // no neck on T1
  }
  if (c.mode == JointControlMode::POSITION_PSEUDO_PD) {
    EXPECT_DOUBLE_EQ(plain.target_velocity_control_ki, 0.0);
    EXPECT_DOUBLE_EQ(plain.target_position_control_kp,
                     plain.calculate_position_pseudo_pd_kp_kd(40.0, 2.0).first);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Qv1Dispatch,
    ::testing::Values(ModeCase{"position", JointControlMode::POSITION, 12, -1, -1, -1, 6, -1, -1},
                      ModeCase{"pd", JointControlMode::PD, 12, -1, -1, -1, 6, -1, -1},
                      ModeCase{"pseudo_pd", JointControlMode::POSITION_PSEUDO_PD, 12, -1, -1, -1, 6,
                               -1, -1},
                      ModeCase{"velocity", JointControlMode::VELOCITY, -1, 6, -1, -1, -1, 3, -1},
                      ModeCase{"kinetic", JointControlMode::KINETIC, -1, -1, 3, -1, -1, -1, 1.5},
                      ModeCase{"current", JointControlMode::CURRENT, -1, -1, -1, 1.5, -1, -1, -1},
                      ModeCase{"none", JointControlMode::NONE, -1, -1, -1, -1, -1, -1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// A stage whose modes no one conversion fits takes nothing from the record: each of its
// actuators goes on with the last command it was given (a PD hold keeps its target, stiff), and
// the stage's warning is said once for the spell, not every tick. The other stages go on
// converting, and once the modes agree the stage converts again. Held at their measured values
// instead, the ankles kept no stiffness and gave way under their load tick by tick.
TEST_F(Qv1Robot, AStageWhoseModesDoNotFitKeepsItsLastCommand) {
  const auto r = make();
  use_scaling_solvers(*r);
  set_joint_readings(*r, [](int i) { return 0.5 * i; });
  r->flag_calibration = FlagState::SET;
  r->control_loop_update_state();
  ControlRecord hold = ControlRecord::zeros(32);
  std::fill(hold.control_mode.begin(), hold.control_mode.end(), value_of(JointControlMode::PD));
  std::fill(hold.position.begin(), hold.position.end(), 20.0);
  ASSERT_EQ(r->control_loop_set_control(&hold), FunctionResult::SUCCESS);
  const std::array<int, 4> ankles{4, 5, 10, 11};
  std::array<ControlTargets, 4> held;
  for (std::size_t k = 0; k < ankles.size(); ++k) held[k] = *r->joints[ankles[k]];
  ASSERT_DOUBLE_EQ(held[0].target_position, 10.0);  // converted: 20 / 2

  const std::string warning =
      "RobotVI1V2 parallel ankle can not have different control mode for parallel joints";
  CapturedLog log("INFO");
  const std::vector<std::vector<std::pair<int, JointControlMode>>> splits{
      {{11, JointControlMode::VELOCITY}},
      {{4, JointControlMode::KINETIC}, {5, JointControlMode::KINETIC}},
      {{5, JointControlMode::NONE}},
      {{4, JointControlMode::NONE}, {5, JointControlMode::OTHER}},
  };
  for (const auto& split : splits) {
    ControlRecord rec = hold;
    std::fill(rec.position.begin(), rec.position.end(), 30.0);
    std::fill(rec.velocity.begin(), rec.velocity.end(), 50.0);
    std::fill(rec.effort.begin(), rec.effort.end(), 7.0);
    for (const auto& [j, m] : split) rec.control_mode[static_cast<std::size_t>(j)] = value_of(m);
    for (int tick = 0; tick < 5; ++tick) {
      ASSERT_EQ(r->control_loop_set_control(&rec), FunctionResult::SUCCESS);
    }
    for (std::size_t k = 0; k < ankles.size(); ++k) {
      SCOPED_TRACE(ankles[k]);
      EXPECT_TRUE(static_cast<const ControlTargets&>(*r->joints[ankles[k]]) == held[k]);
    }
    // The wrists are a stage of their own and still convert.
    EXPECT_DOUBLE_EQ(r->joints[23]->target_position, 15.0);
  }
  EXPECT_EQ(log.count(warning), 1u) << log.text();

  ControlRecord agreed = hold;
  std::fill(agreed.position.begin(), agreed.position.end(), 30.0);
  ASSERT_EQ(r->control_loop_set_control(&agreed), FunctionResult::SUCCESS);
  EXPECT_DOUBLE_EQ(r->joints[4]->target_position, 15.0);
  EXPECT_DOUBLE_EQ(r->joints[5]->target_position, 10.0);
  EXPECT_EQ(log.count(warning), 1u);
}

// Torques and speeds are bounded where the client means them, at each joint of a linkage and to
// that joint's own limit in the description, before the linkage shares them out between its two
// actuators (here the stand-in's halves and thirds). A bounded torque on one joint no longer
// becomes the whole of both actuators' torques.
TEST_F(Qv1Robot, LinkageTorquesAndSpeedsAreBoundedAtTheirJoints) {
  const auto r = make();
  use_scaling_solvers(*r);
  set_joint_readings(*r, [](int) { return 0.0; });
  r->flag_calibration = FlagState::SET;
  r->control_loop_update_state();
  constexpr double kLargest = std::numeric_limits<double>::max();
  // The description's limits: ankle pitch 16 N·m, roll 8 N·m, both 10 rad/s; wrist 10 N·m,
  // 6 rad/s.
  const struct {
    JointControlMode mode;
    std::array<double, 4> asked;     // joints 4, 5, 23, 24
    std::array<double, 4> expected;  // their actuators' joint-space targets
  } cases[] = {
      {JointControlMode::KINETIC, {3.0, -3.0, 3.0, 3.0}, {1.5, -1.0, 1.5, 1.0}},
      {JointControlMode::KINETIC, {1e3, -1e3, -1e3, 1e3}, {8.0, -8.0 / 3.0, -5.0, 10.0 / 3.0}},
      {JointControlMode::KINETIC,
       {kLargest, -kLargest, kLargest, -kLargest},
       {8.0, -8.0 / 3.0, 5.0, -10.0 / 3.0}},
      {JointControlMode::VELOCITY, {57.0, -57.0, 57.0, 57.0}, {28.5, -19.0, 28.5, 19.0}},
      {JointControlMode::VELOCITY,
       {1e30, -1e30, 1e3, -1e3},
       {10.0 * kRad / 2.0, -10.0 * kRad / 3.0, 6.0 * kRad / 2.0, -6.0 * kRad / 3.0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked[0]);
    ControlRecord rec = ControlRecord::zeros(32);
    std::fill(rec.control_mode.begin(), rec.control_mode.end(), value_of(c.mode));
    auto& entry = c.mode == JointControlMode::KINETIC ? rec.effort : rec.velocity;
    const std::array<int, 4> joints{4, 5, 23, 24};
    for (std::size_t k = 0; k < joints.size(); ++k) entry[joints[k]] = c.asked[k];
    ASSERT_EQ(r->control_loop_set_control(&rec), FunctionResult::SUCCESS);
    for (std::size_t k = 0; k < joints.size(); ++k) {
      const JointRotary& j = *r->joints[joints[k]];
      EXPECT_NEAR(c.mode == JointControlMode::KINETIC ? j.target_kinetic : j.target_velocity,
                  c.expected[k], 1e-9)
          << "joint " << joints[k];
    }
  }

  // A conversion that asks one actuator for more than its rating scales the pair down together:
  // the joints' torques keep their direction and stay within their limits.
  r->description.effort_limit[4] = 4.0;  // joint-space N·m of the upper left ankle actuator
  ControlRecord rec = ControlRecord::zeros(32);
  std::fill(rec.control_mode.begin(), rec.control_mode.end(), value_of(JointControlMode::KINETIC));
  rec.effort[4] = 1e3;
  rec.effort[5] = 6.0;
  ASSERT_EQ(r->control_loop_set_control(&rec), FunctionResult::SUCCESS);
  EXPECT_DOUBLE_EQ(r->joints[4]->target_kinetic, 4.0);  // (16 / 2) halved
  EXPECT_DOUBLE_EQ(r->joints[5]->target_kinetic, 1.0);  // (6 / 3) halved
}

// A linkage pair's two actuators move both its joints: their PD laws share one stiffness limit,
// the lower of what their two ticks hold at their damping bounds. A pair given one stiffness
// beyond it exerts one, also where one joint is given no damping (its law damps as its
// stiffness needs: bounded at the damping given, 77 and 6.7 N·m/rad, the pair's stiffness turned
// aside); the partner is not softened beyond the shared limit; a pair within it is left as
// given, undamped or not.
TEST_F(Qv1Robot, ALinkagePairSharesOneStiffnessBound) {
  const auto r = make();
  use_scaling_solvers(*r);
  set_joint_readings(*r, [](int) { return 0.0; });
  r->flag_calibration = FlagState::SET;
  r->control_loop_update_state();
  // The torques the left ankle's actuators (joints 4, 5) are sent for one degree of error each,
  // at rest, in joint-space N·m, under PD gains that are the defaults but for these.
  const auto torques = [&](double kp4, double kd4, double kp5, double kd5) {
    ControlRecord rec = ControlRecord::zeros(32);
    std::fill(rec.control_mode.begin(), rec.control_mode.end(), value_of(JointControlMode::PD));
    rec.pd_control_kp = r->joint_pd_control_kp;
    rec.pd_control_kd = r->joint_pd_control_kd;
    rec.pd_control_kp[4] = kp4;
    rec.pd_control_kd[4] = kd4;
    rec.pd_control_kp[5] = kp5;
    rec.pd_control_kd[5] = kd5;
    EXPECT_EQ(r->control_loop_set_control(&rec), FunctionResult::SUCCESS);
    EXPECT_EQ(r->output_joints(), FunctionResult::SUCCESS);
    std::array<double, 2> out{};
    for (const int j : {4, 5}) {
      const ActuatorZDVDR& a = *r->actuators[j];
      ActuatorRating rating = a.rating;
      rating.control_period_s = r->control_period;
      const auto command = device_command(a, rating, a.target_position - 1.0, 0.0);
      EXPECT_TRUE(command);
      out[j - 4] = command ? command->value * r->joints[j]->kinetic_reduction_ratio : 0.0;
    }
    return out;
  };
  // The bound of an ankle actuator (0.02 kg·m² at the joint) at a damping, and the most it
  // holds, per degree.
  const auto rated = [&](int j) {
    ActuatorRating rating = r->actuators[j]->rating;
    rating.control_period_s = r->control_period;
    return rating;
  };
  const auto bound = [&](double kd) {
    return joint_pd_stiffness_bound(kd, r->description.transmissions[4], rated(4)) / kRad;
  };
  ASSERT_NEAR(bound(0.5991) * kRad, 44.9, 0.1);
  ASSERT_NEAR(bound(0.0) * kRad, 3.98, 0.01);
  const double limit =
      std::min(joint_pd_stiffness_limit(r->description.transmissions[4], rated(4)),
               joint_pd_stiffness_limit(r->description.transmissions[5], rated(5))) /
      kRad;
  ASSERT_GT(limit, bound(0.5991));

  const struct {
    const char* name;
    double kp4, kd4, kp5, kd5;
    std::array<double, 2> expected;
  } cases[] = {
      {"defaults", 10.9805, 0.5991, 10.9805, 0.5991, {10.9805 / kRad, 10.9805 / kRad}},
      {"defaults_undamped", 10.9805, 0.0, 10.9805, 0.0, {10.9805 / kRad, 10.9805 / kRad}},
      {"both_stiff", 1e6, 0.5991, 1e6, 0.5991, {limit, limit}},
      {"both_stiff_roll_undamped", 1e6, 0.5991, 1e6, 0.0, {limit, limit}},
      {"pitch_stiff_roll_undamped", 1e6, 0.5991, 3.0, 0.0, {limit, 3.0 / kRad}},
      {"pitch_stiff", 1e20, 0.5991, 10.9805, 0.5991, {limit, 10.9805 / kRad}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sent = torques(c.kp4, c.kd4, c.kp5, c.kd5);
    EXPECT_NEAR(sent[0], c.expected[0], 1e-6);
    EXPECT_NEAR(sent[1], c.expected[1], 1e-6);
  }
}

// The robot's own linkage solvers: their forward is a fitted approximation, so the inverse of
// a measured pose is a little off the actuators it was measured from. Holding the measured
// pose (what servo on and a client's "hold here" ask) must not move any actuator, also where
// that approximation is at its worst.
TEST_F(Qv1Robot, HoldingTheMeasuredPoseKeepsEveryActuatorWhereItIs) {
  const auto r = make();
  r->flag_calibration = FlagState::SET;
  struct Side {
    std::shared_ptr<LinkagePair> solver;
    int a, b;
    std::array<double, 2> pose;  // URDF slots a, b, degrees
  };
  const std::vector<Side> sides{{r->parallel_ankle_left, 4, 5, {-40.0, 15.0}},
                                {r->parallel_ankle_right, 10, 11, {20.0, -20.0}},
                                {r->parallel_wrist_left, 23, 24, {30.0, -25.0}},
                                {r->parallel_wrist_right, 30, 31, {-35.0, 20.0}}};
  const auto read_at = [&](double shift) {
    set_joint_readings(*r, [](int i) { return 0.25 * i; });
    for (const Side& s : sides) {
      PairValues joints;
      joints.position = {s.pose[0] + shift, s.pose[1] + shift};
      const auto act = s.solver->inverse(joints).position;
      r->actuators[s.a]->measured_position = r->joints[s.a]->direction * act[0];
      r->actuators[s.b]->measured_position = r->joints[s.b]->direction * act[1];
    }
    r->control_loop_intf_update_state();
  };
  read_at(0.0);
  const std::vector<double> measured = r->joint_group_measured_position;
  ControlRecord hold = ControlRecord::zeros(32);
  std::fill(hold.control_mode.begin(), hold.control_mode.end(), value_of(JointControlMode::PD));
  hold.position = r->control_loop_get_state().at("joint_position");
  // The pose reported is not the one the readings were made from (the fitted forward), which
  // is what made the hold move the linkage actuators.
  EXPECT_NE(hold.position[23], sides[2].pose[0]);

  ASSERT_EQ(r->control_loop_set_control(&hold), FunctionResult::SUCCESS);
  for (int i = 0; i < kNumberOfJoints; ++i) {
    EXPECT_DOUBLE_EQ(r->joints[i]->target_position, measured[i]) << "joint " << i;
  }
  // The joints move on: the held pose still holds the actuators where it was measured.
  read_at(1.0);
  ASSERT_EQ(r->control_loop_set_control(&hold), FunctionResult::SUCCESS);
  for (const Side& s : sides) {
    EXPECT_DOUBLE_EQ(r->joints[s.a]->target_position, measured[s.a]) << s.a;
    EXPECT_DOUBLE_EQ(r->joints[s.b]->target_position, measured[s.b]) << s.b;
  }
  // Any other target goes through the inverse.
  ControlRecord move = hold;
  for (const Side& s : sides) {
    move.position[s.a] = s.pose[0] + 2.0;
    move.position[s.b] = s.pose[1] + 2.0;
  }
  ASSERT_EQ(r->control_loop_set_control(&move), FunctionResult::SUCCESS);
  for (const Side& s : sides) {
    PairValues joints;
    joints.position = {s.pose[0] + 2.0, s.pose[1] + 2.0};
    const auto act = s.solver->inverse(joints).position;
    EXPECT_DOUBLE_EQ(r->joints[s.a]->target_position, act[0]) << s.a;
    EXPECT_DOUBLE_EQ(r->joints[s.b]->target_position, act[1]) << s.b;
  }
}

TEST_F(Qv1Robot, InverseFailureFallsBackToMeasuredAndAsksForServoOff) {
  struct Case {
    const char* what;
    bool left, right;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases{
      {"left",
       true,
       false,
       {"control_loop_set_control() self.parallel_ankle_left.inverse error: out of reach"}},
      {"right",
       false,
       true,
       {"control_loop_set_control() self.parallel_ankle_right.inverse error out of reach"}},
      {"both",
       true,
       true,
       {"self.parallel_ankle_left.inverse error: out of reach",
        "calculate error, switch back to TASK_SERVO_OFF",
        "self.parallel_ankle_right.inverse error out of reach"}},
  };
  for (const auto& c : cases) {
    const auto r = make();
    use_scaling_solvers(*r);
    std::static_pointer_cast<ScalingPair>(r->parallel_ankle_left)->fail_inverse = c.left;
    std::static_pointer_cast<ScalingPair>(r->parallel_ankle_right)->fail_inverse = c.right;
    set_joint_readings(*r, [](int i) { return 1.0 * i; });
    r->control_loop_update_state();
    CapturedLog log("INFO");
    const auto v = r->_calculate_parallel_ankle_inverse_velocity(8, 9, 8, 9);
    EXPECT_DOUBLE_EQ(v[0], c.left ? r->joint_group_measured_velocity[4] : 4.0) << c.what;
    EXPECT_DOUBLE_EQ(v[1], c.left ? r->joint_group_measured_velocity[5] : 3.0) << c.what;
    EXPECT_DOUBLE_EQ(v[2], c.right ? r->joint_group_measured_velocity[10] : 4.0) << c.what;
    std::size_t at = 0;
    for (const auto& line : c.lines) {
      at = log.text().find(line, at);
      EXPECT_NE(at, std::string::npos) << c.what << ": " << line << "\n" << log.text();
    }
    r->update();
    EXPECT_EQ(r->task_command, TaskMenuRobotBase::TASK_SERVO_OFF) << c.what;
  }
  // The wrist torque's right side says it in its own words, and still asks for servo off.
  const auto r = make();
  use_scaling_solvers(*r);
  std::static_pointer_cast<ScalingPair>(r->parallel_wrist_right)->fail_inverse = true;
  CapturedLog log("INFO");
  r->_calculate_parallel_wrist_inverse_kinetic(1, 1, 1, 1);
  EXPECT_TRUE(log.has("calculate error, switch back to TASK_SERVER_OFF"));
  r->update();
  EXPECT_EQ(r->task_command, TaskMenuRobotBase::TASK_SERVO_OFF);
}

// A side that cannot be solved fails the hook that met it, so the tick counts it, while the
// other sides and joints are served as usual.
TEST_F(Qv1Robot, UnsolvedLinkageSideFailsItsHookAndTheRestGoesOn) {
  // Every actuator answers, at rest, so only the linkage can fail the state update.
  auto link = std::make_shared<velmora_core::testing::FakeDeviceLink>();
  HardwareInterface::get().set_instance(std::make_shared<Hardware>(link));
  const auto r = make();
  for (const auto& a : r->actuators) link->readings[a->ip] = PvcReading{0.0, 0.0, 0.0};
  use_scaling_solvers(*r);
  r->flag_calibration = FlagState::SET;
  ASSERT_EQ(r->control_loop_update_state(), FunctionResult::SUCCESS);
  ControlRecord rec = ControlRecord::zeros(32);
  std::fill(rec.control_mode.begin(), rec.control_mode.end(), value_of(JointControlMode::POSITION));
  for (int i = 0; i < kNumberOfJoints; ++i) rec.position[i] = 0.5 * i;
  ASSERT_EQ(r->control_loop_set_control(&rec), FunctionResult::SUCCESS);

  auto right = std::static_pointer_cast<ScalingPair>(r->parallel_ankle_right);
  right->fail_forward = true;
  right->fail_inverse = true;
  CapturedLog log("INFO");
  EXPECT_EQ(r->control_loop_update_state(), FunctionResult::FAIL);
  EXPECT_EQ(r->control_loop_set_control(&rec), FunctionResult::FAIL);
  EXPECT_DOUBLE_EQ(r->joints[10]->target_position, r->joint_group_measured_position[10]);
  EXPECT_DOUBLE_EQ(r->joints[4]->target_position, 0.5 * 4 / 2.0);    // the left side converts
  EXPECT_DOUBLE_EQ(r->joints[23]->target_position, 0.5 * 23 / 2.0);  // and so do the wrists
  EXPECT_DOUBLE_EQ(r->joints[3]->target_position, 0.5 * 3);

  // Solvable again: both hooks succeed as before.
  right->fail_forward = false;
  right->fail_inverse = false;
  EXPECT_EQ(r->control_loop_update_state(), FunctionResult::SUCCESS);
  EXPECT_EQ(r->control_loop_set_control(&rec), FunctionResult::SUCCESS);
  HardwareInterface::get().set_instance(nullptr);
}

// Start-up reads the absolute encoders five times at most each, all of them at once: the rounds
// of requests (a round with a silent encoder in it waits a whole timeout) are five however many
// are silent, each encoder is asked until it answers, and each that never does is named in an
// error line of its own. Before an announced set home that leaves the robot uncalibrated (and the
// set home asks each encoder once, all in one round); otherwise the first silent encoder ends
// start-up.
TEST_F(Qv1Robot, EncodersAreReadTogetherAndEachSilentOneIsNamed) {
  struct Case {
    const char* name;
    std::vector<std::size_t> silent;  // encoder slots
    int rounds;
  };
  const Case cases[] = {
      {"none silent", {}, 2},  // the raw reading, then the one after the offsets
      {"two silent", {3, 7}, 5},
      {"every one silent", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}, 5},
  };
  for (const auto& c : cases) {
    for (const bool announced : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (announced ? ", set home announced" : ""));
      auto link = std::make_shared<velmora_core::testing::FakeDeviceLink>();
      link->json_replies["/measured"] = {{"radian", 0.1}};
      HardwareInterface::get().set_instance(std::make_shared<Hardware>(link));
      const auto r = make();
      ASSERT_EQ(r->sensor_zd_vnc.size(), 15u);
      for (const auto k : c.silent) link->silent.insert(r->sensor_zd_vnc[k]->ip);
      gl_config().announce_set_home(announced);
      CapturedLog log("INFO");
      const auto failure = [&](std::size_t k) {
        return "Upload zd_vnc fail! (absolute encoder " + r->sensor_zd_vnc[k]->ip +
               " did not answer 5 attempts)";
      };
      if (c.silent.empty()) {
        EXPECT_EQ(r->_init_encoders(), FunctionResult::SUCCESS);
      } else if (announced) {
        EXPECT_EQ(r->_init_encoders(), FunctionResult::FAIL);
        EXPECT_EQ(r->flag_calibration, FlagState::CLEAR);
      } else {
        try {
          r->_init_encoders();
          ADD_FAILURE() << "start-up went on";
        } catch (const CalibrationError& e) {
          EXPECT_EQ(e.what(), failure(c.silent.front()));
        }
      }
      EXPECT_EQ(link->json_rounds, c.rounds);
      for (std::size_t k = 0; k < 15; ++k) {
        const bool silent = std::find(c.silent.begin(), c.silent.end(), k) != c.silent.end();
        EXPECT_EQ(link->json_requests[r->sensor_zd_vnc[k]->ip], silent             ? 5
                                                                : c.silent.empty() ? 2
                                                                                   : 1)
            << "encoder " << k;
        EXPECT_EQ(log.has(failure(k)), silent) << "encoder " << k << "\n" << log.text();
      }
      if (announced && !c.silent.empty()) {
        // The set home then asks every encoder once, in one round, and names the silent ones.
        link->json_rounds = 0;
        std::vector<std::string> named;
        try {
          task::set_encoder_homes(r->number_of_sensor_zd_vnc, r->sensor_zd_vnc);
          ADD_FAILURE() << "a set home without every encoder's reading";
        } catch (const task::EncodersNotRead& e) {
          named = e.addresses();
        }
        std::vector<std::string> silent_ips;
        for (const auto k : c.silent) silent_ips.push_back(r->sensor_zd_vnc[k]->ip);
        EXPECT_EQ(named, silent_ips);
        EXPECT_EQ(link->json_rounds, 1);
      }
      HardwareInterface::get().set_instance(nullptr);
    }
  }
}

// A record handed to the set-control hook itself (a stand task's, a test's) is checked there, by
// the revisions' hook and the base model's alike; one the output step took from a hand-over was
// checked when it was handed over.
TEST_F(Qv1Robot, RecordThatCannotDriveTheRobotIsRefusedWhole) {
  std::string ips;
  for (int i = 0; i < kNumberOfJoints; ++i)
    ips += (i ? ", 127.0.0." : "127.0.0.") + std::to_string(i + 2);
  load_config("sensor_usb_imu: {usb: [sim-a]}\nactuator: {ip: [" + ips + "]}\n");
  const std::pair<const char*, std::shared_ptr<RobotQV1>> robots[] = {
      {"T1", make()}, {"base model", RobotTORVI::create<RobotQV1>()}};
  for (const auto& [name, r] : robots) {
    ControlRecord rec = ControlRecord::zeros(32);
    std::fill(rec.control_mode.begin(), rec.control_mode.end(),
              value_of(JointControlMode::POSITION));
    rec.position[20] = std::nan("");
    r->joints[0]->set_target_position(-7);
    CapturedLog log("ERROR");
    EXPECT_EQ(r->control_loop_set_control(&rec), FunctionResult::FAIL) << name;
    EXPECT_EQ(r->control_loop_set_control(&rec), FunctionResult::FAIL) << name;
    EXPECT_EQ(log.count("control record refused: \"position\"[20] is not a finite number"), 1u)
        << name << log.text();
    EXPECT_DOUBLE_EQ(r->joints[0]->target_position, -7) << name;
    EXPECT_EQ(r->work_space, RobotWorkSpace::NONE) << name;
    EXPECT_EQ(r->control_loop_set_control(nullptr), FunctionResult::SUCCESS) << name;

    // Handed over, it is refused on the caller's thread and never reaches the hook.
    EXPECT_EQ(r->hand_over_control_record(rec), FunctionResult::FAIL) << name;
    rec.position[20] = 0.0;
    rec.position[0] = 3.0;
    ASSERT_EQ(r->hand_over_control_record(rec), FunctionResult::SUCCESS) << name;
    r->control_loop_intf_output_control();
    EXPECT_DOUBLE_EQ(r->joints[0]->target_position, 3.0) << name;
  }
}

}  // namespace
}  // namespace velmora_qvx::robot::qv1
