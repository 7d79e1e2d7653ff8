// The upper-body impedance mode on MuJoCo physics (the same robot description, the base held in
// the air): with the mode's currents turned back into motor torques, the waist and arms stay
// where they were left; with no current they fall; one sample, held every step as the server's
// tick holds it, keeps a raised arm where it was. The server's side is played by the simulated
// motors: "current" commands drive torque motors, "position" commands the position servos.
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "sdk/kinematics/kinematics_fixtures.hpp"
#include "velmora_core/webots/mujoco_backend.hpp"
#include "velmora_qvx/algorithm/qv1/impedance_controller/motion_controller.hpp"
#include "velmora_qvx/sdk/kinematics/robot_wrapper.hpp"

namespace velmora_qvx::algorithm::qv1 {
namespace {

using namespace velmora_core::webots;
using sdk::ControlMode;

constexpr int kStepMs = 5;

class SimulatedServer : public ImpedanceServer {
 public:
  explicit SimulatedServer(std::shared_ptr<SimBackend> sim) : sim_(std::move(sim)) {
    for (const auto& name : sdk::testing::kQv1JointNames) {
      const auto motor = sim_->find_motor(name);
      if (!motor) throw std::runtime_error("no motor " + name);
      motors_.push_back(*motor);
    }
    modes_.assign(32, ControlMode::PD);
  }

  ControlSettings control_settings() override { return {modes_, {}}; }
  void set_control_modes(const std::vector<ControlMode>& modes) override { modes_ = modes; }
  void set_gains(const GainMap&) override {}
  void set_command(const std::string& type, const Eigen::VectorXd& command, bool, bool) override {
    const auto& ctt = UpbodyImpedanceController::current_to_torque();
    for (int j = 0; j < 32; ++j) {
      const int motor = motors_[static_cast<std::size_t>(j)];
      if (type == "current" && modes_[static_cast<std::size_t>(j)] == ControlMode::CURRENT) {
        sim_->set_torque(motor, command[j] * ctt[static_cast<std::size_t>(j - 12)]);
      } else if (type == "position" &&
                 modes_[static_cast<std::size_t>(j)] != ControlMode::CURRENT) {
        sim_->set_position(motor, command[j]);
      }
    }
  }
  void restore_and_hold(const ControlSettings& saved, std::span<const int> joints,
                        std::span<const double> position, std::span<const double>) override {
    modes_ = saved.control_mode;
    for (const int j : joints) {
      sim_->set_position(motors_[static_cast<std::size_t>(j)],
                         position[static_cast<std::size_t>(j)]);
    }
  }
  MeasuredJoints joint_states() override {
    MeasuredJoints m{Eigen::VectorXd(32), Eigen::VectorXd::Zero(32)};
    for (int j = 0; j < 32; ++j) {
      m.position[j] = sim_->position_sensor_value(motors_[static_cast<std::size_t>(j)]);
    }
    return m;
  }

  // Every joint to its position in `q` by the servos.
  void hold(const Eigen::VectorXd& q) {
    for (int j = 0; j < 32; ++j) sim_->set_position(motors_[static_cast<std::size_t>(j)], q[j]);
  }

 private:
  std::shared_ptr<SimBackend> sim_;
  std::vector<int> motors_;
  std::vector<ControlMode> modes_;
};

Eigen::VectorXd posture() {
  Eigen::VectorXd q = Eigen::VectorXd::Zero(32);
  q[13] = 0.25;  // waist pitched forward
  q[18] = -0.8;  // left arm raised forward
  q[21] = -0.9;  // elbow bent
  q[25] = -0.5;  // right arm raised forward
  q[26] = -0.4;  // and out
  q[28] = 0.7;
  return q;
}

// Largest drift of the current-driven joints from `q` after `seconds` of steps; `compensate`
// false sends zero currents instead of the mode's.
double drift_after(double seconds, bool compensate) {
  auto sim = make_mujoco_backend(load_sim_world("QV1"), {.fixed_base = true});
  SimulatedServer server(sim);
  const sdk::RobotWrapper model(sdk::testing::qv1_config());
  UpbodyImpedanceController mode(server, model, YAML::Load("{}"));

  const Eigen::VectorXd q = posture();
  server.hold(q);
  sim->step(1000);  // the servos bring the body there
  const Eigen::VectorXd start = server.joint_states().position;

  mode.enable();
  server.set_command("position", start, false, false);  // the PD joints hold where they are
  const int steps = static_cast<int>(seconds * 1000 / kStepMs);
  for (int i = 0; i < steps; ++i) {
    if (compensate) {
      mode.run(std::nullopt, std::nullopt, std::nullopt, true);
    } else {
      server.set_command("current", Eigen::VectorXd::Zero(32), false, false);
    }
    sim->step(kStepMs);
  }
  const Eigen::VectorXd end = server.joint_states().position;
  double drift = 0.0;
  for (int j : {12, 13, 14, 18, 19, 20, 21, 25, 26, 27, 28}) {
    drift = std::max(drift, std::abs(end[j] - start[j]));
  }
  return drift;
}

TEST(ImpedanceOnPhysics, GravityCompensationHoldsThePostureWhereNoCurrentLetsItFall) {
  // Held: at most a slow creep of a few mrad per second; left without current, the waist and
  // arms fall within half a second.
  EXPECT_LT(drift_after(1.0, true), 0.02);
  EXPECT_GT(drift_after(0.5, false), 0.2);
}

// The use in MuJoCo: the left arm raised (shoulder pitch -0.8 rad, elbow -1.0 rad) and at
// rest, then one impedance sample of the posture it measures, and after it only the mode's hold
// every step (velocities from the positions of two steps), as the server's tick runs it. Ten
// seconds of physics.
TEST(ImpedanceOnPhysics, OneSampleHoldsARaisedArmForTenSeconds) {
  auto sim = make_mujoco_backend(load_sim_world("QV1"), {.fixed_base = true});
  SimulatedServer server(sim);
  const sdk::RobotWrapper model(sdk::testing::qv1_config());
  UpbodyImpedanceController mode(server, model, YAML::Load("{}"));

  Eigen::VectorXd raised = Eigen::VectorXd::Zero(32);
  raised[18] = -0.8;
  raised[21] = -1.0;
  server.hold(raised);
  sim->step(1000);
  const Eigen::VectorXd held = server.joint_states().position;

  mode.step(held, std::nullopt, std::nullopt, true);
  Eigen::VectorXd previous = held;
  double worst = 0.0;
  for (int i = 0; i < 10000 / kStepMs; ++i) {
    sim->step(kStepMs);
    const Eigen::VectorXd q = server.joint_states().position;
    const Eigen::VectorXd qd = (q - previous) / (kStepMs / 1000.0);
    previous = q;
    mode.hold({q.data(), 32}, {qd.data(), 32});
    for (int j : {18, 21}) worst = std::max(worst, std::abs(q[j] - held[j]));
  }
  EXPECT_LT(worst, 0.03);
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1
