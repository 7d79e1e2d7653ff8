// The simulator robot frame's mechanics, on the kinematic world (no physics).
#include "velmora_core/webots/webots_robot.hpp"

#include <linux/input.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "velmora_core/peripheral_joystick.hpp"
#include "velmora_core/webots/kinematic_backend.hpp"

namespace velmora_core::webots {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::shared_ptr<KinematicBackend> make_world(int physics_step_ms = 1) {
  KinematicBody body;
  body.motors = {"a", "b", "c"};
  body.links = {"link_a", "link_b", "link_c"};
  body.physics_step_ms = physics_step_ms;
  return std::make_shared<KinematicBackend>(body);
}

// A bridge-like robot that logs every hook call. Its joints are named in another order than the
// world's, so the arrays must follow `joints_name`.
class LoggingRobot : public WebotsRobot {
 public:
  LoggingRobot(double sim_dt, std::shared_ptr<SimBackend> sim)
      : WebotsRobot(sim_dt, std::move(sim)) {
    robot_name = "test";
    joints_name = {"c", "a", "b"};
    num_of_joints = 3;
    joint_position_sensors_name = {"c_sensor", "a_sensor", "b_sensor"};
    num_of_joint_position_sensors = 3;
    links_name = {"link_c", "link_a", "link_b"};
    num_of_links = 3;
    imus_name = {"inertial unit"};
    gyros_name = {"gyro"};
    accelerometers_name = {"accelerometer"};
    num_of_imus = num_of_gyros = num_of_accelerometers = 1;
    tasks = {0, 1, 2};
    task_selected = task_assigned = task_assigned_last = 1;
  }

  std::vector<std::string> log;
  std::size_t joints_at_before = 0;
  std::function<void()> on_algorithm;
  std::function<void()> on_record;

  void before_control_loop() override {
    WebotsRobot::before_control_loop();
    joints_at_before = joints.size();
    log.push_back("before");
  }
  void control_loop_update_joystick_state_print_selected_task() override {
    log.push_back("print_selected " + std::to_string(task_selected));
  }
  void control_loop_update_joystick_state_print_assigned_task() override {
    log.push_back("print_assigned " + std::to_string(task_assigned));
  }
  void control_loop_update_task_state() override {
    log.push_back("task_state");
    set_task_assigned(task_assigned);
  }
  void control_loop_algorithm() override {
    log.push_back("algorithm");
    if (on_algorithm) on_algorithm();
  }
  bool pd_output = false;  // the frame's PD torque output instead of the position servos
  void control_loop_output() override {
    log.push_back("output");
    if (pd_output) {
      WebotsRobot::control_loop_output();
    } else {
      control_loop_output_position_servos();
    }
  }
  void control_loop_record_stack() override {
    log.push_back("record");
    if (on_record) on_record();
  }
};

class WebotsRobotTest : public ::testing::Test {
 protected:
  std::shared_ptr<KinematicBackend> world = make_world();
};

TEST_F(WebotsRobotTest, HooksRunInOrderAfterTheDevicesAreFound) {
  LoggingRobot robot(1, world);
  PeripheralJoystick pad;
  robot.joystick.type = WebotsJoystickType::PS5;
  robot.joystick.attach(&pad);
  ASSERT_TRUE(robot.step());
  pad.apply_event(EV_KEY, BTN_TR, 1, 0, 0);     // R1: next task
  pad.apply_event(EV_KEY, BTN_SOUTH, 1, 0, 0);  // Cross: assign it
  ASSERT_TRUE(robot.step());
  EXPECT_THAT(robot.log, ElementsAre("before", "task_state", "algorithm", "output", "record",  //
                                     "print_selected 2", "print_assigned 2", "task_state",
                                     "algorithm", "output", "record"));
  EXPECT_EQ(robot.joints_at_before, 3u);
  EXPECT_EQ(robot.task_assigned_last, 2);
  EXPECT_EQ(robot.steps_done(), 2);
  EXPECT_EQ(robot.record_tick, 2);
  EXPECT_DOUBLE_EQ(world->time_s(), 0.002);
}

TEST_F(WebotsRobotTest, MeasuredArraysFollowTheJointNamesInRadiansAndSeconds) {
  LoggingRobot robot(5, world);
  // Targets in `joints_name` order (c, a, b); the world holds a, b, c.
  robot.joint_pd_control_target = Eigen::Vector3d(0.3, 0.1, -0.2);
  ASSERT_TRUE(robot.step());  // read at rest, then command
  EXPECT_EQ(world->joint_position(0), 0.1);
  EXPECT_EQ(world->joint_position(2), 0.3);
  EXPECT_TRUE(robot.joint_measured_velocity_value.isZero());
  robot.on_algorithm = [&] { robot.joints[1].setTorque(2.5); };  // joint "a" to torque mode
  ASSERT_TRUE(robot.step());
  EXPECT_EQ(robot.joint_measured_position_value, Eigen::Vector3d(0.3, 0.1, -0.2));
  EXPECT_EQ(robot.joint_position_sensor_value, robot.joint_measured_position_value);
  // 5 ms step: velocity is the change over 0.005 s.
  EXPECT_TRUE(robot.joint_measured_velocity_value.isApprox(Eigen::Vector3d(60.0, 20.0, -40.0)));
  robot.on_algorithm = nullptr;
  ASSERT_TRUE(robot.step());
  // The output step came after the torque in the same step: the last call (position) decided.
  EXPECT_EQ(world->motor_mode(0), MotorMode::POSITION);
  EXPECT_EQ(robot.joint_measured_torque_value, Eigen::Vector3d(0.0, 0.0, 0.0));

  // Base: yawed by 90 degrees, moving along world x, turning.
  const double s = std::sqrt(0.5);
  world->set_base_orientation({0.0, 0.0, s, s});
  world->set_base_linear_velocity({1.0, 0.0, 0.0});
  world->set_base_angular_velocity({0.1, 0.2, 0.3});
  world->set_base_position({0.5, -0.5, 0.9});
  ASSERT_TRUE(robot.step());
  EXPECT_TRUE(robot.imu_measured_quat_to_world.isApprox(Eigen::Vector4d(0, 0, s, s)));
  EXPECT_EQ(robot.base_measured_quat_to_world, robot.imu_measured_quat_to_world);
  EXPECT_TRUE(robot.base_measured_rpy_to_world.isApprox(Eigen::Vector3d(0, 0, M_PI / 2)));
  EXPECT_TRUE(robot.base_measured_xyz_vel_to_self.isApprox(Eigen::Vector3d(0.0, -1.0, 0.0)));
  EXPECT_EQ(robot.base_measured_xyz_to_world, Eigen::Vector3d(0.5, -0.5, 0.9));
  EXPECT_EQ(robot.gyro_measured_rpy_vel_to_self, Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(robot.base_measured_rpy_vel_to_self, Eigen::Vector3d(0.1, 0.2, 0.3));
  EXPECT_EQ(robot.links.size(), 3u);
  EXPECT_EQ(robot.links[0].name, "link_c");
}

TEST_F(WebotsRobotTest, AveragesCoverTheLastTenSamples) {
  LoggingRobot robot(1, world);
  ASSERT_TRUE(robot.start());
  for (int k = 1; k <= 15; ++k) {
    // Joint "c" (index 0) moves by k mrad in step k: its velocity sample k is k rad/s.
    robot.joint_pd_control_target[0] += k * 1e-3;
    world->set_base_angular_velocity({static_cast<double>(k), 0.0, -2.0 * k});
    ASSERT_TRUE(robot.step());
  }
  // Velocity samples 0, 1, ..., 14 (the first reading has no previous position); the last ten
  // are 5 .. 14, mean 9.5. Gyro samples 1 .. 15 pushed before each step; last ten 6 .. 15.
  EXPECT_NEAR(robot.joint_measured_velocity_value_avg[0], 9.5, 1e-9);
  EXPECT_NEAR(robot.base_measured_rpy_vel_to_self_avg[0], 10.5, 1e-12);
  EXPECT_NEAR(robot.base_measured_rpy_vel_to_self_avg[2], -21.0, 1e-12);

  // A short window is honoured, and before it fills the mean is over what is there.
  LoggingRobot short_window(1, make_world());
  short_window.base_measured_rpy_vel_to_self_buffer_length = 3;
  ASSERT_TRUE(short_window.start());
  EXPECT_EQ(short_window.base_measured_rpy_vel_to_self_buffer.length(), 3u);
}

TEST(QuaternionAverage, SignFlipsDoNotCollapseTheMean) {
  const Eigen::Vector4d q = Eigen::Vector4d(0.1, -0.2, 0.3, 0.9).normalized();
  const Eigen::Vector4d p = Eigen::Vector4d(0.12, -0.18, 0.31, 0.89).normalized();
  struct Case {
    const char* name;
    std::vector<Eigen::Vector4d> samples;
    Eigen::Vector4d expected;
  };
  const Case cases[] = {
      {"alternating q and -q, newest -q", {q, -q, q, -q, q, -q, q, -q, q, -q}, -q},
      {"alternating q and -q, newest q", {-q, q, -q, q}, q},
      {"two nearby orientations, one flipped", {q, -p}, -(q + p).normalized()},
      {"window keeps only the last ten", {-p, -p, q, q, q, q, q, q, q, q, q, q}, q},
  };
  for (const auto& c : cases) {
    QuaternionAverage average;
    average.reset(10);
    for (const auto& s : c.samples) average.push(s);
    Eigen::Vector4d mean;
    average.mean(mean);
    EXPECT_TRUE(mean.isApprox(c.expected, 1e-12)) << c.name << ": " << mean.transpose();
    EXPECT_NEAR(mean.norm(), 1.0, 1e-12) << c.name;
  }
}

TEST_F(WebotsRobotTest, GamepadMovesTheTasksAndTheSticks) {
  LoggingRobot robot(1, world);
  PeripheralJoystick pad;
  robot.joystick.type = WebotsJoystickType::PS5;
  robot.joystick.attach(&pad);
  const auto press = [&](unsigned code) {
    pad.apply_event(EV_KEY, code, 1, 0, 0);
    pad.apply_event(EV_KEY, code, 0, 0, 0);
  };
  struct Case {
    const char* name;
    std::vector<unsigned> buttons;
    int selected, assigned;
    std::vector<std::string> prints;
  };
  const std::vector<Case> cases = {
      {"R1 selects the next task", {BTN_TR}, 2, 1, {"print_selected 2"}},
      {"R1 stops at the last task", {BTN_TR}, 2, 1, {}},
      {"Cross assigns the selection", {BTN_SOUTH}, 2, 2, {"print_assigned 2"}},
      {"L1 twice goes back to IDLE", {BTN_TL, BTN_TL}, 0, 2, {"print_selected 0"}},
      {"L1 stops at position 0", {BTN_TL}, 0, 2, {}},
      {"R1 then Cross", {BTN_TR, BTN_SOUTH}, 1, 1, {"print_selected 1", "print_assigned 1"}},
      {"Circle stops: IDLE selected and assigned",
       {BTN_EAST},
       0,
       0,
       {"print_selected 0", "print_assigned 0"}},
      {"other buttons do nothing", {BTN_NORTH, BTN_WEST, BTN_START}, 0, 0, {}},
  };
  ASSERT_TRUE(robot.start());
  for (const auto& c : cases) {
    for (unsigned b : c.buttons) press(b);
    robot.log.clear();
    ASSERT_TRUE(robot.step()) << c.name;
    EXPECT_EQ(robot.task_selected, c.selected) << c.name;
    EXPECT_EQ(robot.task_assigned, c.assigned) << c.name;
    EXPECT_EQ(robot.task_assigned_last, c.assigned) << c.name;
    std::vector<std::string> prints;
    for (const auto& line : robot.log) {
      if (line.rfind("print_", 0) == 0) prints.push_back(line);
    }
    EXPECT_EQ(prints, c.prints) << c.name;
  }

  // Sticks: right is +1 on [0]; pushed fully forward is -1 on [1] (the gamepad's own sign).
  pad.apply_event(EV_ABS, ABS_X, 255, 0, 255);
  pad.apply_event(EV_ABS, ABS_Y, 0, 0, 255);
  pad.apply_event(EV_ABS, ABS_RX, 0, 0, 255);
  ASSERT_TRUE(robot.step());
  EXPECT_EQ(robot.joystick_axis_left_value, (std::array<double, 2>{1.0, -1.0}));
  EXPECT_EQ(robot.joystick_axis_right_value, (std::array<double, 2>{-1.0, 0.0}));

  // With type NONE the gamepad is not read: buttons move nothing and the sticks read 0.
  robot.joystick.type = WebotsJoystickType::NONE;
  press(BTN_TR);
  ASSERT_TRUE(robot.step());
  EXPECT_EQ(robot.task_selected, 0);
  EXPECT_EQ(robot.joystick_axis_left_value, (std::array<double, 2>{0.0, 0.0}));
}

// The simulator module's flag enumeration is the framework's own: flags set by a control model
// compare equal to the frame's.
static_assert(std::is_same_v<webots::FlagState, velmora_core::FlagState>);
static_assert(value_of(FlagState::SET) != value_of(FlagState::CLEAR));
static_assert(value_of(WebotsRobotTask::IDLE) == 0);

TEST_F(WebotsRobotTest, SetTaskAssignedRecordsTheIndex) {
  LoggingRobot robot(1, world);
  robot.set_task_assigned(2);
  EXPECT_EQ(robot.task_assigned_last, 2);
  // The frame's own task-state step records the assignment too.
  WebotsRobot plain(1, world);
  plain.tasks = {0, 1};
  plain.task_assigned = 1;
  ASSERT_TRUE(plain.step());
  EXPECT_EQ(plain.task_assigned_last, 1);
}

TEST_F(WebotsRobotTest, OutputStepDelaysTheTargetThroughItsBuffer) {
  LoggingRobot robot(1, world);
  robot.joint_pd_control_target_delay = 2;
  for (int k = 1; k <= 4; ++k) {
    robot.joint_pd_control_target = Eigen::Vector3d::Constant(0.1 * k);
    ASSERT_TRUE(robot.step());
    // The world sees the target of two steps before (zeros first).
    EXPECT_DOUBLE_EQ(world->joint_position(0), k > 2 ? 0.1 * (k - 2) : 0.0) << k;
    EXPECT_DOUBLE_EQ(robot.joint_pd_control_target_to_sim[0], world->joint_position(2));
  }
}

TEST_F(WebotsRobotTest, OwnOutputStepAppliesTheClippedPdLawAsTorques) {
  LoggingRobot robot(1, world);
  robot.pd_output = true;
  robot.joint_pd_control_kp = Eigen::Vector3d(251.625, 10.0, 2.0);
  robot.joint_pd_control_kd = Eigen::Vector3d(14.72, 1.0, 0.5);
  robot.joint_pd_control_max = Eigen::Vector3d(100.0, 100.0, 100.0);
  robot.joint_pd_control_min = -robot.joint_pd_control_max;
  // Joint 0 (world motor 2) 0.2 rad short of its target, joint 1 0.5 rad past the bound's reach.
  robot.joint_pd_control_target = Eigen::Vector3d(0.2, 20.0, 0.0);
  ASSERT_TRUE(robot.step());
  EXPECT_DOUBLE_EQ(robot.joint_pd_control_output[0], 50.325);
  EXPECT_DOUBLE_EQ(robot.joint_pd_control_output[1], 100.0);  // 200 clipped
  EXPECT_DOUBLE_EQ(robot.joint_pd_control_output[2], 0.0);
  for (int motor = 0; motor < 3; ++motor) EXPECT_EQ(world->motor_mode(motor), MotorMode::TORQUE);
  EXPECT_DOUBLE_EQ(world->torque_feedback(2), 50.325);
  EXPECT_DOUBLE_EQ(world->torque_feedback(0), 100.0);

  // At the target with a velocity, the damping alone: -kd q'. The joint of motor 1 ("b",
  // index 2) is put at its target and given 1 rad/s by the test.
  robot.joint_pd_control_target = Eigen::Vector3d::Zero();
  robot.on_algorithm = [&] {
    robot.joint_measured_position_value.setZero();
    robot.joint_measured_velocity_value = Eigen::Vector3d(1.0, 0.0, 0.0);
  };
  ASSERT_TRUE(robot.step());
  EXPECT_DOUBLE_EQ(robot.joint_pd_control_output[0], -14.72);

  // Tables of the wrong length stop the run with a clear error.
  robot.joint_pd_control_kd = Eigen::Vector2d(1.0, 1.0);
  EXPECT_FALSE(robot.step());
  EXPECT_THAT(robot.last_error(), HasSubstr("differ in length"));
}

// A control model that only says how each of its joints is to be driven: per joint 'T' (PD
// torque), 'P' (position), 'B' (both) or '-' (neither).
class DriveFlags : public AlgorithmBase {
 public:
  explicit DriveFlags(std::string_view drive) {
    set_position_drive_flags(drive.size());
    for (std::size_t i = 0; i < drive.size(); ++i) {
      const bool torque = drive[i] == 'T' || drive[i] == 'B';
      const bool position = drive[i] == 'P' || drive[i] == 'B';
      flag_joint_pd_torque_control[i] = torque ? FlagState::SET : FlagState::CLEAR;
      flag_joint_position_control[i] = position ? FlagState::SET : FlagState::CLEAR;
    }
  }
};

TEST_F(WebotsRobotTest, OwnOutputStepDrivesEachJointAsTheModelInChargeAsks) {
  using Command = KinematicBackend::Command;
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* drive;
    int task;                        // 0: IDLE
    std::vector<Command> commands;   // world motors: joint 0 is "c" (2), 1 "a" (0), 2 "b" (1)
    std::array<double, 3> servo_nm;  // available torque of world motors 0, 1, 2 afterwards
  };
  const Case cases[] = {
      // The servo may push as hard as the joint's bound: min(max, -min) = 20 N·m for joint 1.
      {"TP-", 1, {{2, MotorMode::TORQUE, 5.0}, {0, MotorMode::POSITION, 0.2}}, {20.0, inf, inf}},
      {"B-B",
       1,
       {{2, MotorMode::TORQUE, 5.0},
        {2, MotorMode::POSITION, 0.5},
        {1, MotorMode::TORQUE, -3.0},
        {1, MotorMode::POSITION, -0.3}},
       {inf, 50.0, 100.0}},
      {"PPP", 0, {}, {inf, inf, inf}},  // idle: nothing computed, no motor commanded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drive);
    const auto w = make_world();
    LoggingRobot robot(1, w);
    robot.pd_output = true;
    robot.task_selected = robot.task_assigned = robot.task_assigned_last = c.task;
    robot.joint_pd_control_kp = Eigen::Vector3d(10.0, 10.0, 10.0);
    robot.joint_pd_control_kd = Eigen::Vector3d::Zero();
    robot.joint_pd_control_max = Eigen::Vector3d(100.0, 30.0, 50.0);
    robot.joint_pd_control_min = Eigen::Vector3d(-100.0, -20.0, -50.0);
    robot.joint_pd_control_target = Eigen::Vector3d(0.5, 0.2, -0.3);
    DriveFlags model(c.drive);
    robot.task_algorithm_model = &model;
    ASSERT_TRUE(robot.step());
    ASSERT_EQ(w->commands().size(), c.commands.size());
    for (std::size_t k = 0; k < c.commands.size(); ++k) {
      EXPECT_EQ(w->commands()[k].motor, c.commands[k].motor) << k;
      EXPECT_EQ(w->commands()[k].mode, c.commands[k].mode) << k;
      EXPECT_DOUBLE_EQ(w->commands()[k].value, c.commands[k].value) << k;
    }
    for (int motor = 0; motor < 3; ++motor) {
      EXPECT_EQ(w->available_torque(motor), c.servo_nm[static_cast<std::size_t>(motor)]) << motor;
    }
    // The clipped PD torque is kept whatever drives the joints; idle keeps the last one.
    const Eigen::Vector3d torque =
        c.task == 0 ? Eigen::Vector3d::Zero() : Eigen::Vector3d(5, 2, -3);
    EXPECT_EQ(robot.joint_pd_control_output, torque);
  }
}

TEST_F(WebotsRobotTest, RecordingIsBoundedAndWrittenAtomically) {
  LoggingRobot robot(1, world);
  robot.record_length = 4;
  robot.on_algorithm = [&] {
    if (robot.steps_done() == 2) robot.flag_record = FlagState::SET;
  };
  robot.on_record = [&] {
    if (robot.flag_record == FlagState::SET) {
      const double count = static_cast<double>(robot.record_tick - robot.record_start);
      robot.record_joint_position_buffer.append({count, 0.5 * count});
      robot.record_base_z_buffer.append({count});
    }
  };
  const auto folder =
      std::filesystem::temp_directory_path() / ("webots_records_" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  // Nothing recorded yet: nothing written, not even the folder.
  EXPECT_TRUE(robot.write_record_tables(folder).empty());
  EXPECT_FALSE(std::filesystem::exists(folder));

  ASSERT_TRUE(robot.run(8).ok);
  // Recording began on the third step (count 0); six rows went in, the table keeps the last four.
  const RecordTable& table = robot.record_joint_position_buffer;
  EXPECT_EQ(table.size(), 4u);
  EXPECT_EQ(table.capacity(), 4u);
  EXPECT_EQ(table.dropped(), 2u);
  EXPECT_THAT(table.row(0), ElementsAre(2.0, 1.0));
  EXPECT_THAT(table.row(3), ElementsAre(5.0, 2.5));
  EXPECT_THROW(table.row(4), std::out_of_range);

  const auto files = robot.write_record_tables(folder);
  ASSERT_EQ(files.size(), 2u);  // empty tables are not written
  std::ifstream in(folder / "record_joint_position_buffer.csv");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "step,c1\n2,1\n3,1.5\n4,2\n5,2.5\n");
  std::size_t entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    ++entries;
    EXPECT_EQ(e.path().extension(), ".csv") << e.path();  // no temporary file left behind
  }
  EXPECT_EQ(entries, 2u);
  std::filesystem::remove_all(folder);
}

TEST(RecordTable, RowLengthIsFixedByTheFirstRow) {
  RecordTable table("t", 3);
  table.append({1.0, 2.0});
  EXPECT_THROW(table.append({1.0, 2.0, 3.0}), std::invalid_argument);
  EXPECT_EQ(table.size(), 1u);
  table.reset(2);  // a new run may change both
  table.append({1.0, 2.0, 3.0});
  EXPECT_EQ(table.row_length(), 3u);
  EXPECT_THROW(RecordTable("empty", 0), std::invalid_argument);
  EXPECT_THROW(table.write_csv("/nonexistent_folder/t.csv"), std::runtime_error);
}

TEST(WebotsRobotSimDt, OnlyWholeMultiplesOfThePhysicsStepAreAccepted) {
  const auto world = make_world(2);
  for (double bad :
       {0.0, -2.0, 2.5, 3.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e12}) {
    EXPECT_THROW(WebotsRobot(bad, world), std::invalid_argument) << bad;
  }
  for (double good : {2.0, 4.0, 20.0}) {
    WebotsRobot robot(good, world);
    EXPECT_EQ(robot.sim_dt, static_cast<int>(good));
  }
  // Without an explicit world the frame connects to the process's simulator.
  EXPECT_THROW(WebotsRobot{1.0}, std::logic_error);
  {
    SimulatorConnection connection(world);
    WebotsRobot robot(4.0);
    EXPECT_EQ(&robot.simulator(), world.get());
  }
  EXPECT_EQ(connected_simulator(), nullptr);
}

TEST_F(WebotsRobotTest, AFailingHookStopsTheRunCleanly) {
  LoggingRobot robot(1, world);
  robot.on_algorithm = [&] {
    if (robot.steps_done() == 2) throw std::runtime_error("model exploded");
  };
  const RunResult result = robot.run(10);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.steps, 2);
  EXPECT_THAT(result.error, HasSubstr("control_loop_algorithm"));
  EXPECT_THAT(result.error, HasSubstr("model exploded"));
  EXPECT_EQ(robot.log.back(), "algorithm");  // neither output nor record ran after the throw
  EXPECT_DOUBLE_EQ(world->time_s(), 0.002);
  EXPECT_FALSE(robot.step());
  EXPECT_TRUE(robot.failed());
}

TEST_F(WebotsRobotTest, StartReportsWhatItCannotFind) {
  struct Case {
    const char* name;
    std::function<void(LoggingRobot&)> spoil;
    const char* message;
  };
  const Case cases[] = {
      {"unknown motor", [](LoggingRobot& r) { r.joints_name[1] = "z"; }, "no motor named 'z'"},
      {"unknown sensor", [](LoggingRobot& r) { r.joint_position_sensors_name[0] = "a"; },
       "no position sensor named 'a'"},
      {"unknown link", [](LoggingRobot& r) { r.links_name[2] = "wing"; }, "no link named 'wing'"},
      {"unknown gyro", [](LoggingRobot& r) { r.gyros_name = {"compass"}; },
       "no gyro named 'compass'"},
      {"count and names disagree", [](LoggingRobot& r) { r.num_of_joints = 4; },
       "num_of_joints is 4"},
      {"wrong gain table length",
       [](LoggingRobot& r) { r.joint_pd_control_kp = Eigen::VectorXd::Zero(2); },
       "joint_pd_control_kp has 2 entries"},
      {"task number outside tasks", [](LoggingRobot& r) { r.task_assigned = 3; },
       "not a position of tasks"},
  };
  for (const auto& c : cases) {
    LoggingRobot robot(1, make_world());
    c.spoil(robot);
    const RunResult result = robot.run(3);
    EXPECT_FALSE(result.ok) << c.name;
    EXPECT_EQ(result.steps, 0) << c.name;
    EXPECT_THAT(result.error, HasSubstr(c.message)) << c.name;
    EXPECT_TRUE(robot.log.empty()) << c.name;  // no hook ran
  }
}

}  // namespace
}  // namespace velmora_core::webots
