// Every QV1 revision on its own simulated devices (made from the revision's tables), run by the
// control system at its period: calibration from the absolute encoders, the stand pose held
// through the linkages, and servo off when a linkage cannot be solved.
#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/multibody/data.hpp>
#include <pinocchio/multibody/model.hpp>

#include "../qv1_stepped_robot.hpp"
#include "../qv1_test_support.hpp"
#include "devices/simulated_device.hpp"
#include "sdk/kinematics/kinematics_fixtures.hpp"
#include "support/robot_on_simulator.hpp"
#include "velmora_core/control_targets.hpp"
#include "velmora_qvx/robot/qv1/qv1_simulated_devices.hpp"
#include "velmora_qvx/sdk/kinematics/robot_wrapper.hpp"
#include "velmora_qvx/tools/load_sensor_offset.hpp"

namespace velmora_qvx::robot::qv1 {
namespace {

using namespace velmora_core;

// The encoders' angle: it calibrates the robot's zeros a little off the devices' own (the
// joints' ends on the devices are where the table puts them from the devices' zeros), every
// joint still inside its range: the narrowest, T1's right hip roll (0.09 rad each way), then
// reads 0.05 rad through its encoder's 2:1.
constexpr double kEncoderAngleRad = 0.1;

// Every joint in POSITION mode at `pose` (URDF space, degrees): the devices' own stiff loops.
ControlRecord hold(std::span<const double> pose) {
  ControlRecord rec = ControlRecord::zeros(32);
  std::fill(rec.control_mode.begin(), rec.control_mode.end(), value_of(JointControlMode::POSITION));
  std::copy(pose.begin(), pose.end(), rec.position.begin());
  std::fill(rec.position_control_kp.begin(), rec.position_control_kp.end(), 1.0);
  return rec;
}

class Qv1OnSimulator
    : public velmora_test::RobotOnSimulator<RobotQV1T1, ::testing::TestWithParam<const char*>> {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qv1-sim-" + std::to_string(::getpid()) + "-" + GetParam());
    std::filesystem::create_directories(dir_);
    testing::load_config(std::string("robot: {name: QV1, mechanism: ") + GetParam() +
                         "}\n"
                         "sensor_usb_imu: {usb: [sim-qv1]}\n"
                         "sensor_abs_encoder:\n"
                         "  data_path: " +
                         (dir_ / "sensor_offset.json").string() +
                         "\n"
                         "  ip: [192.168.137.174, 192.168.137.175, 192.168.137.154, "
                         "192.168.137.155]\n");
    const Qv1Revision* revision = qv1_revision(GetParam());
    ASSERT_TRUE(revision);
    const std::string mechanism = GetParam();
    start(qv1_simulated_devices(*revision, gl_config().parameters(), kEncoderAngleRad),
          [mechanism] { return create_qv1_robot(mechanism); });
  }

  void TearDown() override {
    RobotOnSimulator::TearDown();
    std::filesystem::remove_all(dir_);
  }

  bool all_enabled() {
    for (int i = 0; i < 32; ++i) {
      if (!device(i).enabled) return false;
    }
    return true;
  }

  std::filesystem::path dir_;
};

TEST_P(Qv1OnSimulator, CalibratesHoldsTheStandPoseAndServosOffOnAFailedSolve) {
  // No stored offsets yet: the robot comes up uncalibrated and refuses to servo on.
  EXPECT_EQ(robot_->flag_calibration, FlagState::CLEAR);
  ControlSystem::get().robot_control_set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
  run(20);
  EXPECT_FALSE(all_enabled());

  // The set-home task writes the offsets file whole; it reads back, and calibration succeeds.
  ControlSystem::get().robot_control_set_task_command(TaskMenuRobotBase::TASK_SET_HOME);
  run(3);
  EXPECT_EQ(robot_->task_command, TaskMenuRobotBase::TASK_NONE);
  const auto stored = tools::read_sensor_offset_file(dir_ / "sensor_offset.json");
  ASSERT_EQ(stored.size(), robot_->revision().encoders.size());
  for (const auto& [ip, angle] : stored.items()) {
    EXPECT_NEAR(angle.get<double>(), kEncoderAngleRad * 180.0 / std::numbers::pi, 1e-3) << ip;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sensor_offset.json.tmp"));
  ASSERT_EQ(robot_->_prepare(), FunctionResult::SUCCESS);
  EXPECT_EQ(robot_->flag_calibration, FlagState::SET);

  ControlSystem::get().robot_control_set_task_command(TaskMenuRobotBase::TASK_SERVO_ON);
  run(10);
  EXPECT_TRUE(all_enabled());

  // Stand pose: legs bent, ankles pitched through their linkages, wrists turned.
  std::array<double, 32> stand{};
  for (const int side : {0, 6}) {
    stand[side + 2] = -15.0;
    stand[side + 3] = 30.0;
    stand[side + 4] = -15.0;
  }
  stand[23] = 5.0;
  stand[24] = -8.0;
  stand[30] = -5.0;
  stand[31] = 8.0;
  ControlSystem::get().robot_control_loop_set_control(hold(stand));
  run(400);
  const auto state = robot_->control_loop_get_state();
  for (int i = 0; i < 32; ++i) {
    EXPECT_NEAR(state.at("joint_position")[i], stand[i], 0.5) << GetParam() << " joint " << i;
  }
  EXPECT_TRUE(all_enabled());
  EXPECT_EQ(state.at("imu_quat").size(), 4u);

  // An ankle pitch the linkage cannot reach: the side holds and the robot servos off.
  stand[4] = 85.0;
  ControlSystem::get().robot_control_loop_set_control(hold(stand));
  run(10);
  for (int i = 0; i < 32; ++i) {
    EXPECT_FALSE(device(i).enabled) << i;
  }
}

// The programs' set-home paths calibrate again in the process that came up calibrated (here
// from no stored offsets at all). Each calibration takes its homes from the joints' own
// readings, not from the homes the one before it left: afterwards every encoder joint reads its
// encoder's angle, every other joint keeps home 0, and calibrating once more changes nothing.
TEST_P(Qv1OnSimulator, CalibratingAgainTakesTheHomesFromTheJointsOwnReadings) {
  ASSERT_EQ(robot_->task_set_home(), FunctionResult::SUCCESS);
  // Then the robot is moved: no two joints or encoders stand at the same angle, none at zero.
  for (int i = 0; i < 32; ++i) {
    segment_.sim->set_position("joint" + std::to_string(i), 2.0 + 0.5 * i);
  }
  const auto& encoders = robot_->sensor_zd_vnc;
  for (std::size_t k = 0; k < encoders.size(); ++k) {
    if (encoders[k]) {
      segment_.sim->set_position("encoder" + std::to_string(k), kEncoderAngleRad + 0.01 * (k + 1));
    }
  }
  std::array<double, 32> first_homes{};
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(robot_->_prepare(), FunctionResult::SUCCESS);
    for (int j = 0; j < 32; ++j) {
      const double home = robot_->joints[j]->home_position;
      if (round == 1) first_homes[j] = home;
      EXPECT_NEAR(home, first_homes[j], 1e-3) << "joint " << j;
    }
    std::array<bool, 32> has_encoder{};
    for (std::size_t k = 0; k < encoders.size(); ++k) {
      const int j = robot_->indexes_of_joints_match_sensor_zd_vnc[k];
      has_encoder[j] = true;
      // The T1 revisions' ankle encoders measure pitch and roll, which the linkage turns into
      // the actuators' angles first.
      const bool through_linkage = robot_->revision().ankle_offsets_through_linkage &&
                                   (j == 4 || j == 5 || j == 10 || j == 11);
      if (!encoders[k] || through_linkage) continue;
      EXPECT_GT(std::abs(encoders[k]->measured_angle), 0.1) << "encoder " << k;
      EXPECT_NEAR(robot_->joints[j]->measured_position, encoders[k]->measured_angle, 1e-3)
          << "joint " << j;
      EXPECT_NEAR(robot_->joint_group_measured_position[j], encoders[k]->measured_angle, 1e-3)
          << "joint " << j;
    }
    for (int j = 0; j < 32; ++j) {
      if (!has_encoder[j]) {
        EXPECT_EQ(robot_->joints[j]->home_position, 0.0) << "joint " << j;
      }
    }
  }
}

TEST_P(Qv1OnSimulator, AnEncoderThatDoesNotAnswerEndsStartUp) {
  ASSERT_EQ(robot_->task_set_home(), FunctionResult::SUCCESS);
  const auto& first = robot_->sensor_zd_vnc.front();
  ASSERT_TRUE(first);
  segment_.sim->set_faults("encoder0", {.silent = true});
  try {
    robot_->_prepare();
    ADD_FAILURE() << "calibrated without encoder " << first->ip;
  } catch (const CalibrationError& e) {
    EXPECT_NE(std::string(e.what()).find("Upload zd_vnc fail!"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(first->ip), std::string::npos) << e.what();
    EXPECT_EQ(e.exit_code(), -1);
  }
}

// Stored offsets that cannot calibrate every encoder (one is missing or null, the file is no
// offsets file) end a start-up, but not one before an announced set home, which stores fresh
// offsets: that start-up says why, changes no encoder's offset and leaves the robot
// uncalibrated. The set home then stores an offset for every encoder, and the robot calibrates
// from them.
TEST_P(Qv1OnSimulator, StoredOffsetsThatCannotServeAreLeftToAnAnnouncedSetHome) {
  const auto file = dir_ / "sensor_offset.json";
  std::vector<std::shared_ptr<SensorZDVNC>> present;
  for (const auto& e : robot_->sensor_zd_vnc) {
    if (e) present.push_back(e);
  }
  ASSERT_FALSE(present.empty());
  const std::string first = present.front()->ip;
  tools::SensorOffsetDict without_first = tools::SensorOffsetDict::object();
  for (const auto& e : present) {
    if (e->ip != first) without_first[e->ip] = 1.5;
  }
  tools::SensorOffsetDict first_null = without_first;
  first_null[first] = nullptr;
  struct Case {
    const char* name;
    std::string text;
    std::string said;
  };
  const Case cases[] = {
      {"an encoder missing", tools::sensor_offset_json_text(without_first),
       "stored offsets hold no angle for absolute encoder " + first},
      {"an encoder's angle null", tools::sensor_offset_json_text(first_null),
       "stored offsets hold no angle for absolute encoder " + first},
      {"not JSON", "{\"" + first + "\": 1.", "stored encoder offsets unusable ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file) << c.text;
    gl_config().announce_set_home(false);
    EXPECT_ANY_THROW(robot_->_prepare());
    for (const auto& e : present) e->sensor_offset = 0.25;
    gl_config().announce_set_home(true);
    testing::CapturedLog log("INFO");
    EXPECT_EQ(robot_->_prepare(), FunctionResult::FAIL);
    EXPECT_EQ(robot_->flag_calibration, FlagState::CLEAR);
    EXPECT_TRUE(log.has(c.said)) << log.text();
    EXPECT_TRUE(log.has("no home calibration before the set-home about to run")) << log.text();
    for (const auto& e : present) EXPECT_EQ(e->sensor_offset, 0.25) << e->ip;
  }

  ControlSystem::get().robot_control_set_task_command(TaskMenuRobotBase::TASK_SET_HOME);
  run(3);
  const auto stored = tools::read_sensor_offset_file(file);
  EXPECT_EQ(stored.size(), present.size());
  for (const auto& e : present) EXPECT_TRUE(stored.contains(e->ip)) << e->ip;
  gl_config().announce_set_home(false);
  EXPECT_EQ(robot_->_prepare(), FunctionResult::SUCCESS);
  EXPECT_EQ(robot_->flag_calibration, FlagState::SET);
}

// Each simulated joint under its own PD gains, closed over the link as the robot's PD mode does
// (the law on the device's reading, its torque held until the next tick), on a loop four times
// slower than the robot's with every reading a tick late, as a loaded or sanitized build runs:
// a 2 degree step settles and stays, on every joint.
TEST(Qv1SimulatedJoints, PdModeSettlesOnASlowLoopWithLateReadings) {
  namespace vw = velmora_qvx::sdk::velmora_works;
  using vw::ZDFastIdentifier;
  const auto fast = [](ZDFastIdentifier id, std::vector<vw::FastValue> values = {}) {
    return vw::ZDFastProtocol(id, std::move(values)).encode();
  };
  constexpr vw::VelmoraUDPPort kFast = vw::VelmoraActuatorUDPPort::FAST;
  // Four times the robots' 2.5 ms period.
  constexpr double kSlowPeriod = 0.01, kStep = 2.0;
  testing::load_config("robot: {name: QV1, mechanism: T1}\n");
  const auto profiles =
      qv1_simulated_devices(*qv1_revision("T1"), gl_config().parameters(), 0.0).profiles;
  gl_config().clear();
  for (int i = 0; i < kNumberOfJoints; ++i) {
    const JointTableRow& row = qv1_joint_table()[i];
    JointTransmission transmission;
    transmission.direction = row.direction;
    transmission.kinetic_reduction_ratio = row.torque_factor * row.reduction_ratio;
    ControlTargets joint;
    joint.target_control_mode = JointControlMode::PD;
    joint.target_pd_control_kp = row.pd_kp;
    joint.target_pd_control_kd = row.pd_kd;
    joint.target_position = kStep;
    ControlTargets actuator;
    joint_to_actuator(joint, transmission, actuator);

    velmora_devices::SimulatedDevice device(profiles.at(i), 0.0);
    device.handle(kFast, fast(ZDFastIdentifier::ENABLE), 0.0);
    device.handle(kFast, fast(ZDFastIdentifier::MODE_TORQUE), 0.0);
    velmora_devices::DeviceState late = device.state(0.0);
    double worst_last_second = 0.0;
    for (int tick = 0; tick * kSlowPeriod < 3.0; ++tick) {
      const double t = tick * kSlowPeriod;
      const auto command = device_command(actuator, {}, late.position, late.velocity);
      ASSERT_TRUE(command);
      device.handle(kFast, fast(command->set_packet, {static_cast<float>(command->value)}), t);
      late = device.state(t);
      if (t >= 2.0) {
        worst_last_second =
            std::max(worst_last_second, std::abs(late.position - actuator.target_position));
      }
    }
    EXPECT_LT(worst_last_second, 0.05) << "joint " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Revisions, Qv1OnSimulator,
                         ::testing::Values("T1", "T1V2", "T1V3", "T2", "T3"));

// The holding torque of every joint of the description at `q_deg` (URDF space, degrees), N·m:
// what the weight of the body asks of each joint.
Eigen::VectorXd holding_torque(const std::vector<double>& q_deg) {
  static const sdk::RobotWrapper model(sdk::testing::qv1_config());
  pinocchio::Data data(model.model());
  const Eigen::VectorXd q =
      Eigen::Map<const Eigen::VectorXd>(q_deg.data(), static_cast<Eigen::Index>(q_deg.size())) *
      (std::numbers::pi / 180.0);
  return model.dq_pin2real(
      pinocchio::computeGeneralizedGravity(model.model(), data, model.q_real2pin(q)));
}

// A calibrated QV1 T1 with its servos on, stepped in device time, commanded by records.
class Qv1OnSteppedSimulator : public testing::SteppedQv1T1 {
 protected:
  void command(const ControlRecord& rec) {
    ASSERT_EQ(ControlSystem::get().robot_control_loop_set_control(rec), FunctionResult::SUCCESS);
  }
  std::vector<double> measured() { return robot_->control_loop_get_state().at("joint_position"); }
};

// Past the end of its range a joint stops there, whatever drives it, and rests against the stop.
TEST_F(Qv1OnSteppedSimulator, AJointDrivenPastItsRangeStopsAtItsEnd) {
  const double end = 2.27 * 180.0 / std::numbers::pi;  // the left elbow's range, each way
  struct Case {
    const char* name;
    JointControlMode mode;
    double command;  // deg/s, A or N·m, towards the end
    double end;
  };
  for (const Case& c : {Case{"velocity", JointControlMode::VELOCITY, 90.0, end},
                        Case{"current", JointControlMode::CURRENT, -3.0, -end},
                        Case{"effort", JointControlMode::KINETIC, 10.0, end}}) {
    SCOPED_TRACE(c.name);
    ControlRecord rec = hold(std::vector<double>(32, 0.0));
    command(rec);
    run_stepped(400);
    rec.control_mode[21] = value_of(c.mode);
    rec.velocity[21] = c.mode == JointControlMode::VELOCITY ? c.command : 0.0;
    rec.current[21] = c.mode == JointControlMode::CURRENT ? c.command : 0.0;
    rec.effort[21] = c.mode == JointControlMode::KINETIC ? c.command : 0.0;
    command(rec);
    run_stepped(1600);  // 4 s: twice as long as the velocity needs to reach the end
    const double at = measured()[21];
    EXPECT_NEAR(at, c.end, 0.05);
    run_stepped(40);
    EXPECT_NEAR(measured()[21], at, 0.01);  // at rest against the stop
  }
}

// A program that drives the joints itself (PD at the table's gains, no client record) and asks
// for servo on again and again, with servo off before each or not, leaves every joint where it
// was: each servo on keeps the targets that held the joints at rest. Held at the measured posture
// at every servo on, each loaded joint settled short of it by its load over its stiffness, and the
// next one held it there: the legs and the arms crept further each time.
TEST_F(Qv1OnSteppedSimulator, ServoOnAgainAndAgainLeavesEveryJointWhereItWas) {
  const auto& table = qv1_joint_table();
  for (std::size_t j = 0; j < robot_->joints.size(); ++j) {
    auto& joint = *robot_->joints[j];
    joint.set_target_control_mode(JointControlMode::PD);
    joint.set_target_pd_control_kp(table[j].pd_kp);
    joint.set_target_pd_control_kd(table[j].pd_kd);
    joint.set_target_position(joint.measured_position);
  }
  robot_->work_space = RobotWorkSpace::JOINT_SPACE;
  run_stepped(800);
  for (const bool off_first : {false, true}) {
    SCOPED_TRACE(off_first ? "servo off before each" : "servo on while on");
    const std::vector<double> from = measured();
    double worst = 0.0;
    int worst_joint = -1;
    for (int on = 0; on < 50; ++on) {
      if (off_first) {
        ControlSystem::get().robot_control_set_task_command(TaskMenuRobotBase::TASK_SERVO_OFF);
        run_stepped(20);
      }
      ASSERT_EQ(
          ControlSystem::get().robot_control_set_task_command(TaskMenuRobotBase::TASK_SERVO_ON),
          FunctionResult::SUCCESS);
      for (int tick = 0; tick < 120; ++tick) {
        run_stepped(1);
        const std::vector<double> q = measured();
        for (int j = 0; j < 32; ++j) {
          if (std::abs(q[j] - from[j]) > worst)
            std::tie(worst, worst_joint) = std::tuple(std::abs(q[j] - from[j]), j);
        }
      }
    }
    EXPECT_LT(worst, 0.5) << "joint " << worst_joint;
  }
}

// Under PD a joint rests short of its target by the weight it carries over its stiffness, as on
// the robot; the position loops hold against the weight.
TEST_F(Qv1OnSteppedSimulator, APdHoldSagsByTheWeightOverItsStiffness) {
  std::vector<double> raised(32, 0.0);
  raised[18] = -0.8 * 180.0 / std::numbers::pi;  // left shoulder pitch, the arm forward
  raised[21] = -1.0 * 180.0 / std::numbers::pi;  // left elbow
  ControlRecord rec = hold(raised);
  command(rec);
  run_stepped(400);
  for (int j : {18, 21}) EXPECT_NEAR(measured()[j], raised[j], 0.05) << j;

  const auto& table = qv1_joint_table();
  for (int j = 18; j <= 21; ++j) {
    rec.control_mode[j] = value_of(JointControlMode::PD);
    rec.pd_control_kp[j] = table[j].pd_kp;
    rec.pd_control_kd[j] = table[j].pd_kd;
  }
  command(rec);
  run_stepped(800);
  const std::vector<double> q = measured();
  const Eigen::VectorXd weight = holding_torque(q);
  for (int j : {18, 21}) {
    // kp (target - q) holds the weight: q = target - g / kp.
    const double sag = -weight[j] / table[j].pd_kp * 180.0 / std::numbers::pi;
    EXPECT_GT(std::abs(sag), 1.0) << j;
    EXPECT_NEAR(q[j] - raised[j], sag, 0.05 * std::abs(sag)) << j;
  }
}

// The weight is what the robot would feel: an effort of the description's holding torque at each
// measured posture holds every joint where it is, the ankles, wrists and their linkages
// included.
TEST_F(Qv1OnSteppedSimulator, AnEffortOfTheModelsWeightHoldsEveryJoint) {
  std::vector<double> pose(32, 0.0);
  for (int side : {0, 6}) {
    pose[side + 2] = -20.0;  // hip pitch
    pose[side + 3] = 35.0;   // knee
    pose[side + 4] = -20.0;  // ankle pitch
  }
  pose[5] = 5.0;
  pose[11] = -5.0;
  pose[13] = 10.0;  // waist pitch
  pose[16] = 10.0;  // head pitch
  pose[18] = -45.0;
  pose[19] = 20.0;
  pose[21] = -60.0;
  pose[23] = 10.0;  // wrist roll and pitch, through the linkage
  pose[24] = -15.0;
  pose[25] = -30.0;
  pose[28] = 50.0;
  pose[30] = -10.0;
  pose[31] = 15.0;
  command(hold(pose));
  run_stepped(400);
  const std::vector<double> start = measured();
  ControlRecord rec = hold(start);
  std::fill(rec.control_mode.begin(), rec.control_mode.end(), value_of(JointControlMode::KINETIC));
  double worst = 0.0;
  for (int tick = 0; tick < 400; ++tick) {
    const std::vector<double> q = measured();
    const Eigen::VectorXd weight = holding_torque(q);
    std::copy(weight.data(), weight.data() + 32, rec.effort.begin());
    command(rec);
    run_stepped(1);
    for (int j = 0; j < 32; ++j) worst = std::max(worst, std::abs(q[j] - start[j]));
  }
  EXPECT_LT(worst, 0.5);
}

// A linkage pair under PD is held by its joints' stiffness times JᵀJ, J the actuators' angles over
// the joints' at its pose (each actuator's law acts on its own angle): off the neutral pose the
// ankle's pitch and roll couple, so a rolled ankle's roll effort carries a share of its pitch's
// error, which the foot's weight keeps at about 0.6°, as docs/protocol.md gives it. Read from the
// published effort and position, as a client reads them.
TEST_F(Qv1OnSteppedSimulator, ALinkagePairIsHeldByItsStiffnessThroughTheLinkage) {
  const auto& table = qv1_joint_table();
  const auto pair = make_linkage_pair(LinkageKind::ANKLE, SolverVariant::T1, "left");
  const double kp = table[4].pd_kp;
  ASSERT_EQ(table[5].pd_kp, kp);
  constexpr double kRad = std::numbers::pi / 180.0;
  ControlRecord rec = hold(std::vector<double>(32, 0.0));
  command(rec);
  run_stepped(400);
  for (int j : {4, 5}) {
    rec.control_mode[j] = value_of(JointControlMode::PD);
    rec.pd_control_kp[j] = kp;
    rec.pd_control_kd[j] = table[j].pd_kd;
  }
  struct Case {
    double pitch, roll;  // the targets, degrees
  };
  for (const Case& c : {Case{0.0, 5.0}, Case{0.0, -5.0}, Case{-10.0, 5.0}, Case{0.0, 1.0}}) {
    SCOPED_TRACE(::testing::Message() << "pitch " << c.pitch << ", roll " << c.roll);
    rec.position[4] = c.pitch;
    rec.position[5] = c.roll;
    command(rec);
    run_stepped(800);
    const auto state = robot_->control_loop_get_state();
    const std::array<double, 2> q{state.at("joint_position")[4], state.at("joint_position")[5]};
    const std::array<double, 2> effort{state.at("joint_effort")[4], state.at("joint_effort")[5]};
    const std::array<double, 2> error{(c.pitch - q[0]) * kRad, (c.roll - q[1]) * kRad};
    // J between the target and the pose reached.
    std::array<std::array<double, 2>, 2> jacobian{};
    for (std::size_t axis = 0; axis < 2; ++axis) {
      constexpr double h = 1e-4;  // degrees
      PairValues plus, minus;
      plus.position = minus.position = {(c.pitch + q[0]) / 2.0, (c.roll + q[1]) / 2.0};
      plus.position[axis] += h;
      minus.position[axis] -= h;
      const auto up = pair->inverse(plus).position, down = pair->inverse(minus).position;
      for (std::size_t k = 0; k < 2; ++k) jacobian[k][axis] = (up[k] - down[k]) / (2.0 * h);
    }
    for (std::size_t i = 0; i < 2; ++i) {
      double expected = 0.0;
      for (std::size_t k = 0; k < 2; ++k) {
        for (std::size_t m = 0; m < 2; ++m)
          expected += kp * jacobian[k][i] * jacobian[k][m] * error[m];
      }
      EXPECT_NEAR(effort[i], expected, 0.02 * std::abs(expected)) << (i == 0 ? "pitch" : "roll");
    }
    // The pitch's share is no rounding: the roll's own error alone leaves much of its effort out.
    const double own =
        kp * (jacobian[0][1] * jacobian[0][1] + jacobian[1][1] * jacobian[1][1]) * error[1];
    EXPECT_GT(std::abs(effort[1] - own), 0.2 * std::abs(effort[1]));
  }
}

}  // namespace
}  // namespace velmora_qvx::robot::qv1
