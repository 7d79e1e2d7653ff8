// The upper-body impedance mode driving a QV1 robot on its simulated devices (which carry the
// body's weight, stepped in device time) through the control system, as the robot server does:
// the mixed mode reaches every actuator, the gravity currents the devices receive are the
// kinematic model's gravity torques over the torque constants, with the sign each joint's
// direction gives, and one sample, held every tick, keeps a raised arm where it was.
#include <filesystem>
#include <numbers>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "robot/qv1/qv1_stepped_robot.hpp"
#include "sdk/kinematics/kinematics_fixtures.hpp"
#include "support/robot_on_simulator.hpp"
#include "velmora_qvx/algorithm/qv1/impedance_controller/motion_controller.hpp"
#include "velmora_qvx/robot/qv1/qv1_simulated_devices.hpp"
#include "velmora_qvx/sdk/kinematics/robot_wrapper.hpp"

namespace velmora_qvx::algorithm::qv1 {
namespace {

using namespace velmora_core;
using robot::qv1::RobotQV1T1;
using sdk::ControlMode;

constexpr double kRadToDeg = 180.0 / std::numbers::pi;

// The robot server's side of the mode in small: a command record handed whole to the control
// system, measured states read from the robot (degrees to radians).
class ControlSystemServer : public ImpedanceServer {
 public:
  explicit ControlSystemServer(RobotQV1T1& robot) : robot_(robot) {
    record_ = ControlRecord::zeros(32);
    std::fill(record_.control_mode.begin(), record_.control_mode.end(),
              value_of(JointControlMode::PD));
    for (std::size_t i = 0; i < 32; ++i) {
      record_.position_control_kp[i] = robot.joint_position_control_kp[i];
      record_.velocity_control_kp[i] = robot.joint_velocity_control_kp[i];
      record_.pd_control_kp[i] = robot.joint_pd_control_kp[i];
      record_.pd_control_kd[i] = robot.joint_pd_control_kd[i];
    }
  }

  ControlSettings control_settings() override {
    std::lock_guard lock(mutex_);
    ControlSettings s;
    for (int m : record_.control_mode) s.control_mode.push_back(sdk::control_mode_from_value(m));
    for (const auto name : kGainNames)
      s.gains.emplace_back(std::string(name), *gain(std::string(name)));
    return s;
  }
  void set_control_modes(const std::vector<ControlMode>& modes) override {
    std::lock_guard lock(mutex_);
    ASSERT_EQ(modes.size(), record_.control_mode.size());
    for (std::size_t i = 0; i < modes.size(); ++i)
      record_.control_mode[i] = sdk::to_value(modes[i]);
  }
  void set_gains(const GainMap& gains) override {
    std::lock_guard lock(mutex_);
    for (const auto& [name, values] : gains) *gain(name) = values;
  }
  void set_command(const std::string& type, const Eigen::VectorXd& command, bool, bool) override {
    std::lock_guard lock(mutex_);
    auto& into = type == "current" ? record_.current : record_.position;
    const double scale = type == "current" ? 1.0 : kRadToDeg;
    for (std::size_t i = 0; i < 32; ++i) into[i] = command[static_cast<Eigen::Index>(i)] * scale;
    ControlSystem::get().robot_control_loop_set_control(record_);
  }
  void restore_and_hold(const ControlSettings& saved, std::span<const int> joints,
                        std::span<const double> position, std::span<const double>) override {
    set_control_modes(saved.control_mode);
    set_gains(saved.gains);
    std::lock_guard lock(mutex_);
    for (const int j : joints) {
      const auto at = static_cast<std::size_t>(j);
      record_.position[at] = position[at] * kRadToDeg;
      record_.current[at] = 0.0;
    }
    ControlSystem::get().robot_control_loop_set_control(record_);
  }
  MeasuredJoints joint_states() override {
    const auto state = robot_.control_loop_get_state();
    MeasuredJoints m{Eigen::VectorXd(32), Eigen::VectorXd(32)};
    for (int i = 0; i < 32; ++i) {
      m.position[i] = state.at("joint_position")[static_cast<std::size_t>(i)] / kRadToDeg;
      m.velocity[i] = state.at("joint_velocity")[static_cast<std::size_t>(i)] / kRadToDeg;
    }
    return m;
  }
  // Hands the record as it stands (positions in degrees) to the control system.
  void hold(const std::array<double, 32>& pose_deg) {
    std::lock_guard lock(mutex_);
    std::copy(pose_deg.begin(), pose_deg.end(), record_.position.begin());
    ControlSystem::get().robot_control_loop_set_control(record_);
  }

 private:
  std::vector<double>* gain(const std::string& name) {
    if (name == "position_control_kp") return &record_.position_control_kp;
    if (name == "velocity_control_kp") return &record_.velocity_control_kp;
    if (name == "velocity_control_ki") return &record_.velocity_control_ki;
    if (name == "pd_control_kp") return &record_.pd_control_kp;
    return &record_.pd_control_kd;
  }

  RobotQV1T1& robot_;
  std::mutex mutex_;
  ControlRecord record_;
};

using ImpedanceOnSimulator = robot::qv1::testing::SteppedQv1T1;

TEST_F(ImpedanceOnSimulator, GravityCurrentsReachTheCurrentDrivenJointsAndOffRestoresPd) {
  ControlSystemServer server(*robot_);
  // Arms out and the waist bent (URDF space, degrees): every current-driven joint carries load.
  std::array<double, 32> pose{};
  pose[13] = 10.0;
  pose[18] = -35.0;
  pose[19] = 30.0;
  pose[21] = -45.0;
  pose[25] = -35.0;
  pose[26] = -30.0;
  pose[28] = 45.0;
  server.hold(pose);
  run_stepped(400);

  const sdk::RobotWrapper model(sdk::testing::qv1_config());
  UpbodyImpedanceController mode(server, model, YAML::Load("{}"));
  mode.step(std::nullopt, std::nullopt, std::nullopt, true);
  // The step's gravity is taken at the posture it measured; computed again here from the
  // measured posture before the devices move on.
  const Eigen::VectorXd gravity = mode.upbody_gravity(server.joint_states().position);
  run_stepped(2);

  const auto& ctt = UpbodyImpedanceController::current_to_torque();
  const auto& table = robot::qv1::qv1_joint_table();
  for (int j = 12; j < 32; ++j) {
    const auto state = device(j);
    const bool current_driven =
        (j >= 12 && j <= 14) || (j >= 18 && j <= 21) || (j >= 25 && j <= 28);
    if (!current_driven) {
      EXPECT_NE(state.mode, velmora_devices::ControlMode::CURRENT) << j;
      continue;
    }
    ASSERT_EQ(state.mode, velmora_devices::ControlMode::CURRENT) << j;
    // The joint's current in its own (URDF) sign; the actuator gets it through the joint's
    // direction, as every other joint quantity.
    const double joint_current = gravity[j - 12] / ctt[static_cast<std::size_t>(j - 12)];
    EXPECT_NEAR(state.target_torque, table[static_cast<std::size_t>(j)].direction * joint_current,
                0.02)
        << j;
  }
  EXPECT_GT(std::abs(gravity[1]), 1.0);  // the bent waist carries the upper body

  // The joint effort the robot reports back has the sign of the torque that was asked for, on
  // the joints whose conventions the free-drag readers flip too.
  run_stepped(1);
  const auto state = robot_->control_loop_get_state();
  for (int j : {13, 19, 20, 27}) {
    const double asked = gravity[j - 12];
    if (std::abs(asked) > 0.05) {
      EXPECT_GT(state.at("joint_effort")[static_cast<std::size_t>(j)] * asked, 0.0) << j;
    }
  }

  mode.disable();
  server.hold(pose);
  run_stepped(3);
  for (int j = 12; j < 32; ++j) {
    EXPECT_NE(device(j).mode, velmora_devices::ControlMode::CURRENT) << j;
  }
}

// A current reaches the simulated joints as the torque the mode divided by, on every joint the
// mode drives by current: its gravity compensation carries exactly the weight the devices feel.
TEST(Qv1SimulatedDevices, TurnTheModesCurrentsIntoTheTorquesItAskedFor) {
  const auto& ctt = UpbodyImpedanceController::current_to_torque();
  const auto& simulated = robot::qv1::qv1_torque_per_ampere();
  for (int j : {12, 13, 14, 18, 19, 20, 21, 25, 26, 27, 28}) {
    EXPECT_EQ(simulated[static_cast<std::size_t>(j)], ctt[static_cast<std::size_t>(j - 12)]) << j;
  }
}

// The use on the simulated devices, which carry the body's weight: the left arm raised
// by a PD hold, then one impedance sample of the posture it measures, and after it only the
// mode's hold every tick, as the server's tick runs it. Ten seconds of device time.
TEST_F(ImpedanceOnSimulator, OneSampleHoldsARaisedArmForTenSeconds) {
  ControlSystemServer server(*robot_);
  std::array<double, 32> pose{};
  pose[18] = -0.8 * kRadToDeg;  // left shoulder pitch, the arm forward
  pose[21] = -1.0 * kRadToDeg;  // left elbow
  server.hold(pose);
  run_stepped(800);

  const sdk::RobotWrapper model(sdk::testing::qv1_config());
  UpbodyImpedanceController mode(server, model, YAML::Load("{}"));
  const MeasuredJoints held = server.joint_states();
  // The PD hold left the arm short of the raised pose by its weight, and at rest.
  EXPECT_GT(held.position[18], -0.8 + 0.01);
  EXPECT_LT(held.velocity.cwiseAbs().maxCoeff(), 0.01);
  mode.step(held.position, std::nullopt, std::nullopt, true);
  double worst = 0.0;
  for (int tick = 0; tick < 4000; ++tick) {
    run_stepped(1);
    const MeasuredJoints m = server.joint_states();
    mode.hold({m.position.data(), 32}, {m.velocity.data(), 32});
    for (int j : {18, 21}) worst = std::max(worst, std::abs(m.position[j] - held.position[j]));
  }
  EXPECT_LT(worst, 0.03);
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1
