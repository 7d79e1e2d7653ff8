// Every robot model in its MuJoCo world: it loads from its description, falls without its
// servos, tracks a commanded pose on a fixed base and stands on its own position servos.
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/velmora_robot_descriptions/joint_orders.hpp"
#include "velmora_core/webots/hold_pose_robot.hpp"
#include "velmora_core/webots/mujoco_backend.hpp"
#include "velmora_core/webots/sim_world.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace velmora_core::webots {
namespace {

using ::testing::HasSubstr;

// Moving joints of a description, read from its file (independently of the world's parser).
std::vector<std::string> description_joints(const std::string& robot) {
  // The world is loaded just to learn which description the robot uses; the joint names themselves
  // come from the raw URDF text.
  const auto world = load_sim_world(robot);
  std::ifstream in(velmora_robot_descriptions::find_robot_description(world.description).urdf_path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string urdf = text.str();
  std::vector<std::string> names;
  // Matches only tags where type follows name directly, and skips joints of other types. The raw
  // string needs its own delimiter because the pattern contains )" after the capture group, which
  // would end a plain raw string early.
  const std::regex joint(R"re(<joint name="([^"]+)" type="revolute")re");
  // The iterator refers to both urdf and joint without copying them, so each must be a named
  // object that outlives the loop.
  for (auto it = std::sregex_iterator(urdf.begin(), urdf.end(), joint);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

// The parameter is the robot's name. Each call of make builds a new world, so no pose or motor
// command carries over from one test to the next.
class MujocoWorld : public ::testing::TestWithParam<std::string> {
 protected:
  std::shared_ptr<SimBackend> make(bool fixed_base) {
    MujocoOptions options;
    options.fixed_base = fixed_base;
    return make_mujoco_backend(load_sim_world(GetParam()), options);
  }
};

TEST_P(MujocoWorld, LoadsFromItsDescriptionWithEveryDevice) {
  const auto sim = make(false);
  const auto names = sim->motor_names();
  auto expected = description_joints(GetParam());
  // Sorted copies are compared because the file and the model may list joints in different orders.
  // The unsorted names are kept, since a motor's place in that list is its index in the calls
  // below.
  auto sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The lookup returns an optional, so index 0 is a valid find and differs from a missing joint.
    EXPECT_EQ(sim->find_motor(names[i]), static_cast<int>(i)) << names[i];
    EXPECT_EQ(sim->find_position_sensor(names[i] + "_sensor"), static_cast<int>(i)) << names[i];
    const MotorLimits limits = sim->motor_limits(static_cast<int>(i));
    EXPECT_LT(limits.min_position, limits.max_position) << names[i];
    EXPECT_GT(limits.max_torque, 0.0) << names[i];
    EXPECT_TRUE(std::isfinite(limits.max_torque)) << names[i];
  }
  EXPECT_FALSE(sim->find_motor("no_such_joint"));
  // Position sensors answer only to the joint name with "_sensor" appended; the bare motor name
  // finds nothing.
  EXPECT_FALSE(sim->find_position_sensor(names[0]));
  EXPECT_TRUE(sim->has_inertial_unit("inertial unit"));
  EXPECT_TRUE(sim->has_gyro("gyro"));
  EXPECT_TRUE(sim->has_accelerometer("accelerometer"));
  EXPECT_FALSE(sim->has_gyro("inertial unit"));
  // Upright at rest on the floor.
  const auto q = sim->inertial_unit_quaternion();
  // The scalar part of the quaternion comes last, so a value of 1 here means no rotation at all.
  EXPECT_NEAR(q[3], 1.0, 1e-9);
  EXPECT_GT(sim->base_position_world()[2], 0.2);
}

TEST_P(MujocoWorld, FallsWithItsServosOff) {
  const auto sim = make(false);
  const double start = sim->base_position_world()[2];
  // A torque command, even a zero one, switches a motor out of position mode, so no servo keeps
  // holding its joint.
  for (int i = 0; i < static_cast<int>(sim->motor_names().size()); ++i) sim->set_torque(i, 0.0);
  // Straight legs can balance for a moment; within three seconds every model has gone down.
  sim->step(3000);
  // The bound scales with the model: a base starting at 1.0 m must end below 0.6 m, one starting
  // at 0.5 m below 0.3 m.
  EXPECT_LT(sim->base_position_world()[2], 0.6 * start) << "started at " << start;
}

TEST_P(MujocoWorld, FixedBaseReachesAndHoldsACommandedPose) {
  const auto sim = make(true);
  const int n = static_cast<int>(sim->motor_names().size());
  std::vector<double> target(n);
  for (int i = 0; i < n; ++i) {
    const MotorLimits l = sim->motor_limits(i);
    // Even joints go to 70% of their range and odd ones to 30%, which keeps targets inside the
    // limits. For a range of -1 to 1 that gives 0.4 and -0.4.
    target[i] = l.min_position + (i % 2 ? 0.3 : 0.7) * (l.max_position - l.min_position);
    sim->set_position(i, target[i]);
  }
  const double base = sim->base_position_world()[2];
  for (int phase = 0; phase < 2; ++phase) {
    // Steps are in milliseconds. The same tolerance is checked again after another half second, so
    // a joint that was merely passing its target at the first check is caught.
    sim->step(phase == 0 ? 1500 : 500);  // reach, then hold
    for (int i = 0; i < n; ++i) {
      EXPECT_NEAR(sim->position_sensor_value(i), target[i], 0.03)
          << sim->motor_names()[i] << (phase == 0 ? " reaching" : " holding");
    }
  }
  EXPECT_DOUBLE_EQ(sim->base_position_world()[2], base);  // welded
}

TEST_P(MujocoWorld, StandsOnItsServosForFiveSeconds) {
  // The control period is 5 ms, so the 1000 steps below add up to the 5.0 s checked at the end.
  HoldPoseRobot robot(5, make(false));
  ASSERT_TRUE(robot.start());
  const double start = robot.simulator().base_position_world()[2];
  double lowest = start, highest = start, least_upright = 1.0;
  for (int s = 0; s < 1000; ++s) {
    ASSERT_TRUE(robot.step()) << robot.last_error();
    const double h = robot.simulator().base_position_world()[2];
    lowest = std::min(lowest, h);
    highest = std::max(highest, h);
    // A quaternion and its negative describe the same rotation, hence the absolute value. The
    // scalar part is the cosine of half the angle, so the 0.999 bound allows about 5 degrees from
    // the start, turning about the vertical included.
    least_upright =
        std::min(least_upright, std::abs(robot.simulator().inertial_unit_quaternion()[3]));
  }
  EXPECT_NEAR(robot.simulator().time_s(), 5.0, 1e-9);
  // The extremes over the whole run are checked, not the final height, so a dip or hop that
  // recovers still fails: at most 3% down and 1% up.
  EXPECT_GT(lowest, 0.97 * start);
  EXPECT_LT(highest, 1.01 * start);
  EXPECT_GT(least_upright, 0.999);
  // At rest the accelerometer feels the floor pushing up and the gyro nothing.
  const auto a = robot.simulator().accelerometer_values();
  EXPECT_NEAR(a[2], 9.81, 0.2);
  for (double w : robot.simulator().gyro_values()) EXPECT_NEAR(w, 0.0, 0.05);
}

// GoogleTest accepts only letters, digits and underscores in a parameter name and needs each to be
// unique; the robot names meet both rules.
std::string case_name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

// Runs the four parameterized tests on each of the seven models, 28 cases in all.
INSTANTIATE_TEST_SUITE_P(EveryModel, MujocoWorld,
                         ::testing::Values("QV1", "QV1T1V2", "QV1T2", "QV1LowerLimb", "QV2",
                                           "QVMini1", "QVTiny1"),
                         case_name);

TEST(MujocoMotor, TheLastCommandDecidesTheModeAndTorquesAreClamped) {
  const auto sim = make_mujoco_backend(load_sim_world("QV1"), {.fixed_base = true});
  const int knee = *sim->find_motor("l_knee_pitch");
  const double limit = sim->motor_limits(knee).max_torque;
  // Both orders are tried: torque then position must end in position mode, position then torque in
  // torque mode. The mode changes with the call itself, before any step.
  sim->set_torque(knee, 1e6);
  sim->set_position(knee, 0.5);
  EXPECT_EQ(sim->motor_mode(knee), MotorMode::POSITION);
  sim->set_position(knee, 0.5);
  sim->set_torque(knee, -1e6);
  EXPECT_EQ(sim->motor_mode(knee), MotorMode::TORQUE);
  sim->step(1);
  // The command of -1e6 comes out as exactly the negative limit, so clamping keeps the sign.
  EXPECT_DOUBLE_EQ(sim->torque_feedback(knee), -limit);
  // A position target beyond the joint's range is held at the range's end.
  sim->set_position(knee, 100.0);
  sim->step(1000);
  EXPECT_NEAR(sim->position_sensor_value(knee), sim->motor_limits(knee).max_position, 0.03);
  // The available torque bounds the servo and the torque command alike, within the limit.
  EXPECT_EQ(sim->available_torque(knee), limit);
  sim->set_available_torque(knee, 5.0);
  // The knee still rests at the upper end of its range, so a target of 0.0 makes the servo pull in
  // the negative direction hard enough to saturate at the 5.0 just set.
  sim->set_position(knee, 0.0);
  sim->step(1);
  EXPECT_DOUBLE_EQ(sim->torque_feedback(knee), -5.0);
  sim->set_torque(knee, 1e6);
  sim->step(1);
  EXPECT_DOUBLE_EQ(sim->torque_feedback(knee), 5.0);
  // Raising the available torque beyond the motor's own limit gives back that limit, not the
  // requested value.
  sim->set_available_torque(knee, 1e6);
  EXPECT_EQ(sim->available_torque(knee), limit);
}

TEST(MujocoWorldFiles, BridgeDeviceNamesReachTheModelJoints) {
  struct Case {
    const char* robot;
    const char* device;
    const char* joint;
  };
  // Each row gives a robot, the name a caller asks for and the model joint it must resolve to.
  // Names that already are joint names must map to themselves.
  const Case cases[] = {
      {"QV1", "l_upper_arm_pitch", "l_shoulder_pitch"},  // whole-body bridge names
      {"QV1", "r_hand_yaw", "r_wrist_yaw"},
      {"QV1", "l_shoulder_pitch", "l_shoulder_pitch"},   // nohla / nowhla names
      {"QVMini1", "l_hip_roll", "left_hip_roll_joint"},  // QV1-style names on the small robots
      {"QVTiny1", "r_lower_arm_pitch", "right_elbow_pitch_joint"},
      {"QV2", "left_ankle_roll_joint", "left_ankle_roll_joint"},
  };
  for (const auto& c : cases) {
    const auto sim = make_mujoco_backend(load_sim_world(c.robot));
    const auto device = sim->find_motor(c.device);
    // The fatal form stops the test here, because the next line dereferences the optional.
    ASSERT_TRUE(device) << c.robot << " " << c.device;
    EXPECT_EQ(sim->motor_names()[*device], c.joint) << c.robot << " " << c.device;
  }
  const auto qv1 = make_mujoco_backend(load_sim_world("QV1"));
  EXPECT_TRUE(qv1->find_link("waist_roll"));
  EXPECT_TRUE(qv1->find_link("l_thigh_roll"));
  EXPECT_FALSE(qv1->find_link("world"));
  // The small robots have one waist joint and two head joints: the QV1's others are absent.
  const auto mini = make_mujoco_backend(load_sim_world("QVMini1"));
  EXPECT_FALSE(mini->find_motor("waist_pitch"));
  EXPECT_FALSE(mini->find_motor("head_roll"));
}

TEST(MujocoWorldFiles, ErrorsNameTheWorldAndTheFault) {
  EXPECT_THROW(load_sim_world("QV9"), SimWorldError);
  // The process id in the folder name keeps test processes running at the same time from
  // overwriting each other's files.
  const auto folder =
      std::filesystem::temp_directory_path() / ("webots_worlds_" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  struct Case {
    const char* name;
    const char* yaml;
    const char* message;
  };
  const Case cases[] = {
      {"bad pattern", "robots: {QV1: {}}\nservos: [{joints: '(', kp: 1, kd: 1}]\n",
       "bad joint pattern"},
      {"bad physics step", "robots: {QV1: {}}\nphysics_step_ms: 0\n",
       "physics_step_ms must be positive"},
      {"not YAML", "robots: [unclosed\n", "world"},
  };
  for (const auto& c : cases) {
    const auto file = folder / "w.yaml";
    // The temporary stream closes at the end of this statement, so the text is on disk before it
    // is parsed. Opening it again for the next case truncates the file.
    std::ofstream(file) << c.yaml;
    try {
      parse_sim_world(file, "QV1");
      // Records the failure without leaving the test, so the remaining cases and the folder
      // removal still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const SimWorldError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
      EXPECT_THAT(e.what(), HasSubstr("w.yaml")) << c.name;
    }
  }
  // A joint no servo rule covers is refused when the model is built.
  std::ofstream(folder / "w.yaml")
      << "robots: {QV1LowerLimb: {}}\nservos: [{joints: 'l_.*', kp: 1, kd: 1}]\n";
  // Parsing succeeds although the rule covers only names starting with l_; the gap shows up when
  // the rules are matched against the model's joints.
  const SimWorld partial = parse_sim_world(folder / "w.yaml", "QV1LowerLimb");
  try {
    make_mujoco_backend(partial);
    ADD_FAILURE() << "no error";
  } catch (const SimWorldError& e) {
    EXPECT_THAT(e.what(), HasSubstr("no servo rule matches joint 'r_hip_roll'"));
  }
  std::filesystem::remove_all(folder);
}

TEST(VelmoraSimProgram, WritesATraceAndAPlot) {
  const auto folder =
      std::filesystem::temp_directory_path() / ("velmora_sim_" + std::to_string(::getpid()));
  // Clears what an earlier run with the same process id may have left, which would otherwise be
  // mistaken for this run's output.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string command =
      std::string(VELMORA_SIM_PROGRAM) + " QVTiny1 --sim-dt 5 --duration 0.5 --csv " +
      (folder / "trace.csv").string() + " --png " + (folder / "plot.png").string() + " > " +
      (folder / "out.txt").string() + " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream csv(folder / "trace.csv");
  std::string header;
  std::getline(csv, header);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test; the
  // remaining joint columns are left open.
  EXPECT_EQ(header.rfind("time,base_height,tilt_deg,left_hip_pitch_joint,", 0), 0u) << header;
  int rows = 0;
  for (std::string line; std::getline(csv, line);) ++rows;
  EXPECT_EQ(rows, 50);  // 0.5 s sampled every 10 ms
  std::ifstream png(folder / "plot.png", std::ios::binary);
  char signature[8] = {};
  png.read(signature, 8);
  // A PNG file starts with one non-text byte followed by these three letters, hence the offset of
  // 1.
  EXPECT_EQ(std::string(signature + 1, 3), "PNG");
  // A name with a leading dot marks a temporary file, so finding one means an output was not moved
  // to its final name.
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    EXPECT_NE(e.path().filename().string().front(), '.') << "temporary file left: " << e.path();
  }
  // The trace follows the robot's joint table, not the model's tree order.
  const std::string qv1 = std::string(VELMORA_SIM_PROGRAM) +
                          " QV1 --fixed-base --duration 0.02 --csv " +
                          (folder / "qv1.csv").string() + " > /dev/null 2>&1";
  ASSERT_EQ(std::system(qv1.c_str()), 0);
  std::ifstream qv1_csv(folder / "qv1.csv");
  std::getline(qv1_csv, header);
  // Built from the joint table and compared whole, so a missing, extra or reordered column fails.
  std::string want = "time,base_height,tilt_deg";
  for (const auto& name : velmora_test::kQv1JointNames) want += "," + name;
  EXPECT_EQ(header, want);
  // An unknown robot is an error, not a crash.
  const std::string bad = std::string(VELMORA_SIM_PROGRAM) + " QV9 > /dev/null 2>&1";
  // The value from std::system is a wait status, so the exit code has to be extracted. Exactly 1
  // is required, which a program ended by a signal would not give.
  EXPECT_EQ(WEXITSTATUS(std::system(bad.c_str())), 1);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace velmora_core::webots
