// The joint impedance law, its upper-body preset, and the robot server's upper-body impedance
// mode against a recording server on the QV1 kinematic model.
#include "velmora_qvx/algorithm/qv1/impedance_controller/motion_controller.hpp"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <span>
#include <thread>

#include <gtest/gtest.h>
#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/multibody/data.hpp>

#include "sdk/kinematics/kinematics_fixtures.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "velmora_qvx/sdk/kinematics/robot_wrapper.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace velmora_qvx::algorithm::qv1 {
namespace {

using sdk::ControlMode;

Eigen::VectorXd v1(double x) { return Eigen::VectorXd::Constant(1, x); }

using velmora_test::error_text;

// ---- Joint impedance law ---------------------------------------------------------------------

struct BadLaw {
  const char* name;
  int order;
  int dim;
  int k, b, m, max_effort;  // lengths
};

class LawConstruction : public ::testing::TestWithParam<BadLaw> {};

TEST_P(LawConstruction, FailsWithTheOneMessage) {
  const auto& c = GetParam();
  const auto z = [](int n) { return Eigen::VectorXd::Zero(std::max(n, 0)); };
  try {
    JointImpedanceController law(c.order, c.dim, z(c.k), z(c.b), z(c.m), z(c.max_effort));
    ADD_FAILURE() << "constructed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "init failed,check dimension .");
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, LawConstruction,
                         ::testing::Values(BadLaw{"order4", 4, 1, 1, 1, 1, 1},
                                           BadLaw{"orderMinus1", -1, 1, 1, 1, 1, 1},
                                           BadLaw{"dim0", 2, 0, 0, 0, 0, 0},
                                           BadLaw{"shortK", 2, 2, 1, 2, 2, 2},
                                           BadLaw{"shortB", 1, 2, 2, 1, 2, 2},
                                           // m is checked even where the order never uses it
                                           BadLaw{"shortMAtOrder2", 2, 2, 2, 2, 1, 2},
                                           BadLaw{"shortMaxEffort", 3, 2, 2, 2, 2, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// One joint, k 8, b 2, m 4, bound 50: position error +0.25, velocity error -0.5, acceleration
// error +0.25, feed-forward 3.0.
JointImpedanceController one_joint(int order) {
  JointImpedanceController law(order, 1, v1(8), v1(2), v1(4), v1(50));
  law.update_controller_state(v1(0.75), v1(-0.25), v1(1.25), v1(0.5), v1(0.25), v1(1.0));
  return law;
}

TEST(JointImpedanceLaw, EachOrderAddsItsTermOnly) {
  const double expected[] = {3.0, 1.0, 2.0, 1.0};
  for (int order = 0; order <= 3; ++order) {
    const auto law = one_joint(order);
    EXPECT_DOUBLE_EQ(law.get_output(Eigen::VectorXd(v1(3.0)))[0], expected[order]) << order;
  }
  // Terms above the order take no part: at order 2 the accelerations, at order 1 the
  // velocities too.
  auto law2 = one_joint(2);
  law2.update_controller_state(v1(0.75), v1(-0.25), v1(99.0), v1(0.5), v1(0.25), v1(-7.0));
  EXPECT_DOUBLE_EQ(law2.get_output(Eigen::VectorXd(v1(3.0)))[0], 2.0);
  auto law1 = one_joint(1);
  law1.update_controller_state(v1(0.75), v1(42.0), v1(99.0), v1(0.5), v1(-3.0), v1(-7.0));
  EXPECT_DOUBLE_EQ(law1.get_output(Eigen::VectorXd(v1(3.0)))[0], 1.0);
}

TEST(JointImpedanceLaw, FreshStateOutputsTheBoundedFeedForwardAtEveryOrder) {
  for (int order = 0; order <= 3; ++order) {
    JointImpedanceController law(
        order, 2, Eigen::VectorXd::Constant(2, 8.0), Eigen::VectorXd::Constant(2, 2.0),
        Eigen::VectorXd::Constant(2, 4.0), Eigen::VectorXd::Constant(2, 50));
    const Eigen::VectorXd out = law.get_output(Eigen::Vector2d(70.0, -3.0).eval());
    EXPECT_EQ(out, Eigen::Vector2d(50.0, -3.0)) << order;
  }
}

TEST(JointImpedanceLaw, OrderZeroBoundsTheCallersVectorInPlaceOthersLeaveIt) {
  auto law0 = one_joint(0);
  Eigen::VectorXd ff = v1(80.0);
  EXPECT_DOUBLE_EQ(law0.get_output(ff)[0], 50.0);
  EXPECT_DOUBLE_EQ(ff[0], 50.0);

  auto law2 = one_joint(2);
  ff = v1(80.0);
  EXPECT_DOUBLE_EQ(law2.get_output(ff)[0], 50.0);
  EXPECT_DOUBLE_EQ(ff[0], 80.0);
}

TEST(JointImpedanceLaw, BoundingIsStrictAndPassesNotANumber) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<double, double>> cases = {
      {60.0, 50.0}, {-60.0, -50.0}, {50.0, 50.0}, {-50.0, -50.0}, {49.9, 49.9}, {0.0, 0.0}};
  Eigen::VectorXd out(static_cast<Eigen::Index>(cases.size() + 1));
  for (std::size_t i = 0; i < cases.size(); ++i) out[static_cast<Eigen::Index>(i)] = cases[i].first;
  out[out.size() - 1] = nan;
  const int n = static_cast<int>(out.size());
  JointImpedanceController law(0, n, Eigen::VectorXd::Zero(n), Eigen::VectorXd::Zero(n),
                               Eigen::VectorXd::Zero(n), Eigen::VectorXd::Constant(n, 50.0));
  law.clip_torque(out);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(out[static_cast<Eigen::Index>(i)], cases[i].second) << cases[i].first;
  }
  EXPECT_TRUE(std::isnan(out[n - 1]));
}

TEST(JointImpedanceLaw, CoefficientsAreCopiedAndCheckedBeforeAnyChange) {
  JointImpedanceController law(2, 2, Eigen::Vector2d(1, 2), Eigen::Vector2d(3, 4),
                               Eigen::Vector2d::Zero(), Eigen::Vector2d(50, 50));
  const auto [k, b] = law.get_impedance_coeff();
  EXPECT_EQ(k, Eigen::Vector2d(1, 2));
  EXPECT_EQ(b, Eigen::Vector2d(3, 4));
  EXPECT_EQ(law.get_impedance_coeff(0), std::make_pair(1.0, 3.0));

  EXPECT_EQ(error_text([&] { law.set_impedance_coeff(Eigen::Vector2d(9, 9), v1(9)); }),
            "Dimensional Error in the Impedance Coefficient Matrix ");
  EXPECT_THROW(law.set_impedance_coeff(Eigen::Vector2d(9, 9), v1(9)), std::invalid_argument);
  EXPECT_EQ(law.get_impedance_coeff().first, Eigen::Vector2d(1, 2));

  Eigen::VectorXd new_k = Eigen::Vector2d(10, 10);
  Eigen::VectorXd new_b = Eigen::Vector2d::Zero();
  law.set_impedance_coeff(new_k, new_b);
  new_k.setConstant(1000.0);  // the caller's vector changes; the law's does not
  law.update_controller_state(Eigen::Vector2d(0.1, 0), Eigen::Vector2d::Zero(),
                              Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero(),
                              Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero());
  EXPECT_DOUBLE_EQ(law.get_output(Eigen::Vector2d::Zero().eval())[0], -1.0);
}

TEST(UpbodyPreset, HeadAndLastWristJointsPassTheFeedForwardWhateverTheErrors) {
  UpbodyImpedanceController1 preset;
  EXPECT_EQ(preset.order(), 2);
  EXPECT_EQ(preset.dim(), 20);
  preset.update_controller_state(Eigen::VectorXd::Constant(20, 0.3),
                                 Eigen::VectorXd::Constant(20, 1.0), Eigen::VectorXd::Zero(20),
                                 Eigen::VectorXd::Zero(20), Eigen::VectorXd::Zero(20),
                                 Eigen::VectorXd::Zero(20));
  Eigen::VectorXd ff = Eigen::VectorXd::Constant(20, 2.0);
  ff[4] = 70.0;
  const Eigen::VectorXd out = preset.get_output(ff);
  for (int i : {3, 5, 11, 12, 18, 19}) EXPECT_DOUBLE_EQ(out[i], 2.0) << i;
  EXPECT_DOUBLE_EQ(out[4], 50.0);
  // Shoulder roll (70, 5) and first wrist joint (14, 1) pull back.
  EXPECT_DOUBLE_EQ(out[7], 2.0 - 70.0 * 0.3 - 5.0);
  EXPECT_DOUBLE_EQ(out[10], 2.0 - 14.0 * 0.3 - 1.0);
}

// ---- Upper-body impedance mode ----------------------------------------------------------------

// Records what the mode does to the server; its record starts as the server's does (every
// joint PD, the given gains).
class RecordingServer : public ImpedanceServer {
 public:
  RecordingServer() {
    settings.control_mode.assign(32, ControlMode::PD);
    for (std::size_t i = 0; i < kGainNames.size(); ++i) {
      settings.gains.emplace_back(kGainNames[i], std::vector<double>(32, 1.0 + i));
    }
    measured.position = Eigen::VectorXd::Zero(32);
    measured.velocity = Eigen::VectorXd::Zero(32);
  }

  ControlSettings control_settings() override {
    std::lock_guard lock(mutex);
    ++reads;
    return settings;
  }
  void set_control_modes(const std::vector<ControlMode>& modes) override {
    if (slow) std::this_thread::yield();
    std::lock_guard lock(mutex);
    if (modes.size() == settings.control_mode.size()) settings.control_mode = modes;
  }
  void set_gains(const GainMap& gains) override {
    if (slow) std::this_thread::yield();
    std::lock_guard lock(mutex);
    for (const auto& [name, values] : gains) {
      for (auto& [have, stored] : settings.gains) {
        if (have == name && values.size() == stored.size()) stored = values;
      }
    }
  }
  void set_command(const std::string& type, const Eigen::VectorXd& command, bool degrees,
                   bool clip_positions) override {
    std::lock_guard lock(mutex);
    commands.push_back({type, command, degrees, clip_positions});
    if (on_command) on_command(type);
  }
  void restore_and_hold(const ControlSettings& saved, std::span<const int> joints,
                        std::span<const double> position, std::span<const double> weight) override {
    set_control_modes(saved.control_mode);
    set_gains(saved.gains);
    std::lock_guard lock(mutex);
    held_joints.emplace_back(joints.begin(), joints.end());
    restored_modes.push_back(saved.control_mode);
    held_position.assign(position.begin(), position.end());
    held_weight.assign(weight.begin(), weight.end());
  }
  MeasuredJoints joint_states() override {
    std::lock_guard lock(mutex);
    return measured;
  }

  const std::vector<double>& gain(const std::string& name) const {
    for (const auto& [have, values] : settings.gains) {
      if (have == name) return values;
    }
    throw std::out_of_range(name);
  }

  struct Command {
    std::string type;
    Eigen::VectorXd values;
    bool degrees;
    bool clip_positions;
  };
  std::mutex mutex;
  bool slow = false;
  std::function<void(const std::string& type)> on_command;  // called with `mutex` held
  int reads = 0;
  ControlSettings settings;
  MeasuredJoints measured;
  std::vector<Command> commands;
  std::vector<std::vector<int>> held_joints;             // per restore_and_hold, the joints it held
  std::vector<std::vector<ControlMode>> restored_modes;  // and the modes it restored
  std::vector<double> held_position, held_weight;        // the last restore_and_hold's
};

const sdk::RobotWrapper& qv1_model() {
  static const sdk::RobotWrapper robot(sdk::testing::qv1_config());
  return robot;
}

// Gravity of robot joints 12..31 computed here on a data of the test's own.
Eigen::VectorXd expected_gravity(const Eigen::VectorXd& q_real) {
  const auto& robot = qv1_model();
  pinocchio::Data data(robot.model());
  const Eigen::VectorXd g =
      pinocchio::computeGeneralizedGravity(robot.model(), data, robot.q_real2pin(q_real));
  return robot.dq_pin2real(g).segment(12, 20);
}

// A posture with the arms out and the waist bent, so every upper-body joint carries weight.
Eigen::VectorXd arms_out_posture() {
  Eigen::VectorXd q = Eigen::VectorXd::Zero(32);
  q[13] = 0.2;
  q[18] = -0.6;
  q[19] = 0.5;
  q[21] = -0.8;
  q[25] = -0.6;
  q[26] = -0.5;
  q[28] = 0.8;
  return q;
}

std::span<const double> span(const Eigen::VectorXd& v) {
  return {v.data(), static_cast<std::size_t>(v.size())};
}

class ImpedanceMode : public ::testing::Test {
 protected:
  std::unique_ptr<UpbodyImpedanceController> make(const std::string& yaml = "{}") {
    return std::make_unique<UpbodyImpedanceController>(server_, qv1_model(), YAML::Load(yaml),
                                                       clock_);
  }
  void tick(double seconds) {
    clock_->advance(std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9)));
  }

  RecordingServer server_;
  std::shared_ptr<sdk::ManualClock> clock_ = std::make_shared<sdk::ManualClock>();
};

TEST_F(ImpedanceMode, SwitchingOnInstallsTheMixedModeAndSwitchingOffRestoresTheRecord) {
  auto mode = make();
  const ControlSettings before = server_.settings;

  mode->disable();  // off: the record is not even read, nothing is handed over
  EXPECT_EQ(server_.reads, 0);
  EXPECT_TRUE(server_.held_joints.empty());

  mode->enable();
  EXPECT_TRUE(mode->enabled());
  std::vector<ControlMode> expected(32, ControlMode::PD);
  for (int j : {12, 13, 14, 18, 19, 20, 21, 25, 26, 27, 28}) expected[j] = ControlMode::CURRENT;
  EXPECT_EQ(server_.settings.control_mode, expected);
  const std::vector<double> kp = {1.0,    1.0, 1.0, 1.0, 0.1, 0.1, 1.0, 1.0,    1.0, 1.0, 0.1,
                                  0.1,    0.5, 0.5, 0.5, 10,  10,  10,  0.5,    0.5, 0.5, 0.5,
                                  112.06, 10,  10,  0.5, 0.5, 0.5, 0.5, 112.06, 10,  10};
  const std::vector<double> kd = {0.4,  0.2, 0.3, 0.4,  0.06, 0.06, 0.4,  0.2,  0.3,  0.4,  0.06,
                                  0.06, 0.3, 0.3, 0.3,  0.5,  0.5,  0.5,  0.05, 0.05, 0.05, 0.05,
                                  3.7,  0.5, 0.5, 0.05, 0.05, 0.05, 0.05, 3.7,  0.5,  0.5};
  std::vector<double> ki(32, 0.0);
  for (int j : {18, 19, 20, 21, 25, 26, 27, 28}) ki[j] = 0.0001;
  EXPECT_EQ(server_.gain("position_control_kp"), kp);
  EXPECT_EQ(server_.gain("pd_control_kp"), kp);
  EXPECT_EQ(server_.gain("velocity_control_kp"), kd);
  EXPECT_EQ(server_.gain("pd_control_kd"), kd);
  EXPECT_EQ(server_.gain("velocity_control_ki"), ki);

  // A second switch-on saves nothing; gains a client sets meanwhile are lost at switch-off.
  mode->enable();
  EXPECT_EQ(server_.reads, 1);
  server_.set_gains({{"pd_control_kp", std::vector<double>(32, 77.0)}});
  mode->disable();
  EXPECT_FALSE(mode->enabled());
  EXPECT_EQ(server_.settings.control_mode, before.control_mode);
  EXPECT_EQ(server_.settings.gains, before.gains);
  EXPECT_EQ(mode->position_history_size(), 0u);

  // On, off, on: the second switch-on saves what the switch-off restored.
  mode->enable();
  mode->disable();
  EXPECT_EQ(server_.settings.gains, before.gains);
}

// The switch-off hands the restored record to the robot at once, every joint the mode drove
// (robot joints 12 to 31) held where it is measured, with the weight it carries there, so the
// restored PD gains hold it there; a switch-off while off hands nothing.
TEST_F(ImpedanceMode, SwitchingOffHoldsTheUpperBodyAtItsMeasuredPostureAndWeight) {
  auto mode = make();
  mode->step(std::nullopt, std::nullopt, std::nullopt, true);
  server_.measured.position = arms_out_posture();
  mode->disable();
  std::vector<int> upper_body(20);
  std::iota(upper_body.begin(), upper_body.end(), 12);
  EXPECT_EQ(server_.held_joints, std::vector<std::vector<int>>{upper_body});
  const Eigen::VectorXd position = Eigen::Map<const Eigen::VectorXd>(
      server_.held_position.data(), static_cast<Eigen::Index>(server_.held_position.size()));
  EXPECT_EQ(position, arms_out_posture());
  const Eigen::VectorXd weight = Eigen::Map<const Eigen::VectorXd>(
      server_.held_weight.data(), static_cast<Eigen::Index>(server_.held_weight.size()));
  ASSERT_EQ(weight.size(), 20);
  EXPECT_TRUE(weight.isApprox(expected_gravity(arms_out_posture()), 1e-9));
  EXPECT_GT(weight.cwiseAbs().maxCoeff(), 1.0);
  mode->disable();
  EXPECT_EQ(server_.held_joints.size(), 1u);
}

// A servo off ends the mode at the posture last measured; the servo on after it holds the upper
// body again at the posture measured for it (the joints moved while off), with its weight there,
// in the gains the record holds by then. A mode a sample started again ends at the servo on, at
// that posture. Every servo on holds it so, with a mode before it or not, in the modes and gains
// the record holds: held at the posture itself, a joint sags by its weight at each one.
TEST_F(ImpedanceMode, ServoOffAndOnEndTheModeAndHoldAtTheServoOnsPosture) {
  auto mode = make();
  std::vector<int> upper_body(20);
  std::iota(upper_body.begin(), upper_body.end(), 12);
  const ControlSettings before = server_.settings;
  const Eigen::VectorXd at_servo_on = arms_out_posture();
  const auto held_at = [&](const Eigen::VectorXd& q) {
    EXPECT_EQ(server_.held_joints.back(), upper_body);
    EXPECT_EQ(server_.held_position, std::vector<double>(q.data(), q.data() + q.size()));
    const Eigen::VectorXd weight = Eigen::Map<const Eigen::VectorXd>(
        server_.held_weight.data(), static_cast<Eigen::Index>(server_.held_weight.size()));
    EXPECT_TRUE(weight.isApprox(expected_gravity(q), 1e-9));
  };

  mode->servo_on(span(at_servo_on));
  ASSERT_EQ(server_.held_joints.size(), 1u);
  held_at(at_servo_on);
  EXPECT_EQ(server_.settings.control_mode, before.control_mode);
  EXPECT_EQ(server_.settings.gains, before.gains);

  mode->step(std::nullopt, std::nullopt, std::nullopt, true);
  mode->servo_off();
  EXPECT_FALSE(mode->enabled());
  ASSERT_EQ(server_.held_joints.size(), 2u);
  held_at(server_.measured.position);
  EXPECT_EQ(server_.settings.control_mode, before.control_mode);
  server_.set_gains({{"pd_control_kp", std::vector<double>(32, 77.0)}});
  const ControlSettings set_while_off = server_.settings;
  mode->servo_on(span(at_servo_on));
  ASSERT_EQ(server_.held_joints.size(), 3u);
  held_at(at_servo_on);
  EXPECT_EQ(server_.settings.gains, set_while_off.gains);
  mode->servo_on(span(at_servo_on));
  ASSERT_EQ(server_.held_joints.size(), 4u);
  held_at(at_servo_on);
  EXPECT_EQ(server_.settings.gains, set_while_off.gains);

  mode->servo_off();
  mode->step(std::nullopt, std::nullopt, std::nullopt, true);
  mode->servo_on(span(at_servo_on));
  EXPECT_FALSE(mode->enabled());
  ASSERT_EQ(server_.held_joints.size(), 5u);
  held_at(at_servo_on);
  EXPECT_EQ(server_.settings.control_mode, before.control_mode);
  EXPECT_EQ(server_.settings.gains, set_while_off.gains);
}

TEST_F(ImpedanceMode, ConfiguredHeadGainsChangeOnlyTheirEntries) {
  auto mode = make("upper_impedance_controller: {head_kp: [20, 20, 20]}");
  mode->enable();
  const auto& kp = server_.gain("position_control_kp");
  for (int j = 0; j < 32; ++j) {
    const double base = j >= 15 && j <= 17 ? 20.0 : (j == 22 || j == 29 ? 112.06 : -1);
    if (base > 0) {
      EXPECT_EQ(kp[j], base) << j;
    }
  }
  EXPECT_EQ(server_.gain("pd_control_kp"), kp);
  EXPECT_EQ(kp[14], 0.5);
  EXPECT_EQ(kp[18], 0.5);
}

TEST_F(ImpedanceMode, ALawVectorOfTheWrongLengthFailsConstruction) {
  EXPECT_EQ(error_text([&] {
              make(
                  "upper_impedance_controller: {k: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, "
                  "14, 15, 16, 17, 18, 19]}");
            }),
            "init failed,check dimension .");
}

TEST_F(ImpedanceMode, AWristGainListThatCannotBeStoredLeavesTheModeOffAndTheRecordUntouched) {
  auto mode = make("upper_impedance_controller: {left_wrist_kd: [1, 2]}");
  const ControlSettings before = server_.settings;
  EXPECT_THROW(mode->enable(), std::invalid_argument);
  EXPECT_FALSE(mode->enabled());
  EXPECT_EQ(server_.settings.control_mode, before.control_mode);
  EXPECT_EQ(server_.settings.gains, before.gains);
  EXPECT_THROW(mode->step(arms_out_posture(), std::nullopt, std::nullopt), std::invalid_argument);
  EXPECT_TRUE(server_.commands.empty());
}

// An impedance stream on one thread and joint commands on another: each switch-off restores
// what the matching switch-on saved, so whenever the mode is off the record is the server's own.
TEST_F(ImpedanceMode, SwitchingOnAndOffFromTwoThreadsNeverLeavesCurrentModesBehind) {
  auto mode = make();
  server_.slow = true;
  const ControlSettings before = server_.settings;
  std::atomic<bool> stop{false};
  std::thread stream([&] {
    while (!stop) mode->step(std::nullopt, std::nullopt, std::nullopt, true);
  });
  for (int i = 0; i < 2000; ++i) {
    mode->disable();
    std::this_thread::yield();
  }
  stop = true;
  stream.join();
  mode->disable();
  EXPECT_EQ(server_.settings.control_mode, before.control_mode);
  EXPECT_EQ(server_.settings.gains, before.gains);
}

// A client's modes while the mode is on: those that keep its current joints in CURRENT are in
// force at once and lost at its end; those that would take one of them are refused whole. A
// read-modify-write of the modes (the mode's own table written back) changes nothing. Nothing
// ends the mode. With the mode off every request is stored.
TEST_F(ImpedanceMode, ModesTakenWhileOnKeepItsCurrentJointsAndAreLostAtItsEnd) {
  auto mode = make();
  const ControlSettings before = server_.settings;
  mode->step(std::nullopt, std::nullopt, std::nullopt, true);
  const std::vector<ControlMode> table = mode->mixed_modes();

  std::vector<ControlMode> waist_pd = table;
  waist_pd[12] = ControlMode::PD;
  std::vector<ControlMode> elbow_position = table;
  elbow_position[28] = ControlMode::POSITION;
  std::vector<ControlMode> leg_position = table;
  leg_position[0] = ControlMode::POSITION;
  const std::vector<ControlMode> all_pd(32, ControlMode::PD);
  struct Case {
    const char* name;
    const std::vector<ControlMode>& modes;
    bool taken;
  };
  const Case cases[] = {{"the mode's own table", table, true},
                        {"the waist yaw in PD", waist_pd, false},
                        {"the right elbow in POSITION", elbow_position, false},
                        {"every joint in PD", all_pd, false},
                        {"a leg joint in POSITION", leg_position, true}};
  for (const Case& c : cases) {
    const std::vector<ControlMode> in_force = server_.settings.control_mode;
    EXPECT_EQ(mode->take_control_modes(c.modes), c.taken) << c.name;
    EXPECT_TRUE(mode->enabled()) << c.name;
    EXPECT_EQ(server_.settings.control_mode, c.taken ? c.modes : in_force) << c.name;
  }
  EXPECT_TRUE(server_.held_joints.empty());

  mode->take_gains([&] { server_.set_gains({{"pd_control_kp", std::vector<double>(32, 77.0)}}); });
  EXPECT_TRUE(mode->enabled());
  EXPECT_EQ(server_.gain("pd_control_kp"), std::vector<double>(32, 77.0));

  mode->disable();
  EXPECT_EQ(server_.settings.control_mode, before.control_mode);
  EXPECT_EQ(server_.settings.gains, before.gains);
  EXPECT_TRUE(mode->take_control_modes(waist_pd));
  EXPECT_EQ(server_.settings.control_mode, waist_pd);
}

// An impedance stream on one thread, modes requests on another alternating between every joint
// in PD (refused while the mode is on, stored while it is off) and the mode's table with a leg in
// POSITION: whenever the mode sends its currents, the record holds its current joints in
// CURRENT. Checked apart from the store, a request found the mode off, a step started it, and
// the PD modes went over its table.
TEST_F(ImpedanceMode, ModesTakenBesideAStreamNeverTakeTheModesCurrentJoints) {
  auto mode = make();
  server_.slow = true;
  std::atomic<int> currents_sent{0}, without_current_modes{0};
  server_.on_command = [&](const std::string& type) {
    if (type != "current") return;
    ++currents_sent;
    for (const int j : UpbodyImpedanceController::current_joints()) {
      if (server_.settings.control_mode[static_cast<std::size_t>(j)] != ControlMode::CURRENT) {
        ++without_current_modes;
        return;
      }
    }
  };
  std::vector<ControlMode> leg_position = mode->mixed_modes();
  leg_position[0] = ControlMode::POSITION;
  const std::vector<ControlMode> all_pd(32, ControlMode::PD);
  std::atomic<bool> stop{false};
  std::thread stream([&] {
    while (!stop) {
      mode->step(std::nullopt, std::nullopt, std::nullopt, true);
      // The mode ends now and then, as joint commands end it, so requests meet it off too.
      if (currents_sent % 7 == 0) mode->disable();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    mode->take_control_modes(i % 2 ? leg_position : all_pd);
    std::this_thread::yield();
  }
  stop = true;
  stream.join();
  EXPECT_GT(currents_sent, 0);
  EXPECT_EQ(without_current_modes, 0) << "of " << currents_sent << " current commands";
}

TEST_F(ImpedanceMode, GravityOnlyStepSendsTheModelsGravityAsCurrents) {
  auto mode = make();
  server_.measured.position = arms_out_posture();
  mode->step(std::nullopt, std::nullopt, std::nullopt, true);  // no target: gravity only

  ASSERT_EQ(server_.commands.size(), 1u);
  const auto& cmd = server_.commands[0];
  EXPECT_EQ(cmd.type, "current");
  EXPECT_FALSE(cmd.degrees);
  EXPECT_FALSE(cmd.clip_positions);
  const Eigen::VectorXd g = expected_gravity(arms_out_posture());
  EXPECT_GT(g.cwiseAbs().maxCoeff(), 1.0);  // the posture loads the joints
  const auto& ctt = UpbodyImpedanceController::current_to_torque();
  for (int j = 0; j < 32; ++j) {
    const double want = j < 12 ? 0.0 : g[j - 12] / ctt[static_cast<std::size_t>(j - 12)];
    EXPECT_NEAR(cmd.values[j], want, 1e-12) << j;
  }
  EXPECT_EQ(mode->position_history_size(), 0u);
}

TEST(ImpedanceModeTables, TorqueConstantsConvertTheWorkedExamples) {
  const auto& ctt = UpbodyImpedanceController::current_to_torque();
  struct Case {
    int joint;
    double torque_nm;
    double current_a;
  };
  for (const Case c : {Case{12, 2.68, 1.0}, Case{15, 0.4, 0.4}, Case{21, -13.656, -2.0},
                       Case{18, 11.0, 11.0 / 5.46}, Case{29, 1.0, 1.0}, Case{27, 6.828, 1.0}}) {
    EXPECT_NEAR(c.torque_nm / ctt[static_cast<std::size_t>(c.joint - 12)], c.current_a, 1e-12)
        << c.joint;
  }
}

TEST_F(ImpedanceMode, TrackingPullsTowardsTheTargetBoundsAndHoldsHeadAndWrists) {
  auto mode = make();
  const Eigen::VectorXd q = arms_out_posture();
  server_.measured.position = q;
  Eigen::VectorXd p = q;
  p[18] += 0.1;  // shoulder pitch 0.1 rad below its target: +60 * 0.1 N·m
  p[25] += 2.0;  // far below: bounded to 50 N·m
  p[15] = 0.3;   // head and wrist targets are held by position
  p[23] = 1.0;
  p[31] = -0.2;
  Eigen::VectorXd v = Eigen::VectorXd::Zero(32);
  server_.measured.velocity = Eigen::VectorXd::Zero(32);
  server_.measured.velocity[19] = 0.4;  // damping 5 against the motion

  mode->step(p, v, std::nullopt, true);
  ASSERT_EQ(server_.commands.size(), 2u);
  const auto& current = server_.commands[0];
  const auto& position = server_.commands[1];
  EXPECT_EQ(current.type, "current");
  EXPECT_EQ(position.type, "position");
  EXPECT_TRUE(position.clip_positions);
  EXPECT_FALSE(position.degrees);

  const Eigen::VectorXd g = expected_gravity(q);
  EXPECT_NEAR(current.values[18], (g[6] + 6.0) / 5.46, 1e-9);
  EXPECT_NEAR(current.values[25], 50.0 / 5.46, 1e-9);
  EXPECT_NEAR(current.values[19], (g[7] - 5.0 * 0.4) / 5.46, 1e-9);
  // Head and last wrist joints: default stiffness 15 and damping 1 of the mode's law.
  EXPECT_NEAR(current.values[15], g[3] - 15.0 * (q[15] - 0.3), 1e-9);
  for (int j = 0; j < 12; ++j) EXPECT_EQ(current.values[j], 0.0) << j;

  for (int j = 0; j < 32; ++j) {
    const bool held = (j >= 15 && j <= 17) || (j >= 22 && j <= 24) || j >= 29;
    EXPECT_EQ(position.values[j], held ? p[j] : q[j]) << j;
  }
}

TEST_F(ImpedanceMode, TrackingAtTheTargetSendsTheGravityCurrents) {
  auto mode = make();
  server_.measured.position = arms_out_posture();
  mode->step(arms_out_posture(), Eigen::VectorXd::Zero(32), std::nullopt, true);
  mode->run(std::nullopt, std::nullopt, std::nullopt, true);
  ASSERT_EQ(server_.commands.size(), 3u);
  EXPECT_TRUE(server_.commands[0].values.isApprox(server_.commands[2].values, 1e-12));
}

TEST_F(ImpedanceMode, TargetVelocityIsTheMeanSlopeOfTheRecentTargets) {
  velmora_test::LogCapture log("WARNING", "%v");
  auto mode = make();
  Eigen::VectorXd p = Eigen::VectorXd::Zero(32);
  std::vector<double> estimated;
  const auto send = [&](double gap_s) {
    tick(gap_s);
    p[20] += 0.01;
    mode->step(p, std::nullopt, std::nullopt, true);
    estimated.push_back(mode->controller().qd_desired()[8]);
  };
  for (int i = 0; i < 25; ++i) send(0.005);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(estimated[i], 0.0) << i;
  for (int i = 9; i < 25; ++i) EXPECT_NEAR(estimated[i], 2.0, 1e-6) << i;
  EXPECT_EQ(mode->position_history_size(), 20u);
  EXPECT_EQ(log.count("recommended control frequency"), 0u);

  // A gap of exactly 0.0125 s keeps the history; 0.0126 s restarts it, with the warning.
  send(0.0125);
  EXPECT_EQ(mode->position_history_size(), 20u);
  EXPECT_GT(estimated.back(), 0.0);
  send(0.0126);
  EXPECT_TRUE(
      log.contains("[ImpedanceController] The recommended control frequency is above 120Hz."));
  EXPECT_EQ(mode->position_history_size(), 1u);
  for (int i = 0; i < 8; ++i) send(0.005);
  EXPECT_EQ(estimated.back(), 0.0);  // nine targets since the restart
  send(0.005);
  EXPECT_NEAR(estimated.back(), 2.0, 1e-6);

  // A given velocity is used unchanged; the history still grows.
  Eigen::VectorXd v = Eigen::VectorXd::Constant(32, 0.7);
  tick(0.005);
  mode->step(p, v, std::nullopt, true);
  EXPECT_EQ(mode->controller().qd_desired()[8], 0.7);
  EXPECT_EQ(mode->position_history_size(), 11u);
}

// A client streaming at 100 Hz overruns the 12.5 ms gap now and then (here every fifth
// target comes 14 ms after the one before): the warning is said when such a spell starts, not
// at every overrun, and the spell's end, with its count, once the targets have come within the
// gap for a second. The history restarts at every overrun all the same.
TEST_F(ImpedanceMode, AStreamThatOverrunsTheGapIsWarnedOncePerSpell) {
  velmora_test::LogCapture log("INFO", "%v");
  auto mode = make();
  const Eigen::VectorXd p = arms_out_posture();
  int overruns = 0;
  for (int i = 1; i <= 500; ++i) {  // 5 s
    const bool overrun = i % 5 == 0;
    tick(overrun ? 0.014 : 0.009);
    overruns += overrun ? 1 : 0;
    mode->step(p, std::nullopt, std::nullopt, true);
    if (overrun) {
      EXPECT_EQ(mode->position_history_size(), 1u) << i;
    }
  }
  EXPECT_EQ(log.count("[ImpedanceController] The recommended control frequency is above 120Hz."),
            1u)
      << log.text();
  EXPECT_EQ(log.lines().size(), 1u) << log.text();
  for (int i = 0; i < 120; ++i) {  // 1.2 s within the gap
    tick(0.01);
    mode->step(p, std::nullopt, std::nullopt, true);
  }
  EXPECT_EQ(log.count(fmt::format(
                "[ImpedanceController] Targets come within 12.5 ms again, {} longer gaps before",
                overruns)),
            1u)
      << log.text();
  EXPECT_EQ(log.lines().size(), 2u) << log.text();
}

TEST_F(ImpedanceMode, TargetsWithoutTrackingOnlyFeedTheHistory) {
  auto mode = make();
  mode->step(arms_out_posture(), std::nullopt, std::nullopt, false);
  EXPECT_EQ(mode->position_history_size(), 1u);
  ASSERT_EQ(server_.commands.size(), 1u);
  EXPECT_EQ(server_.commands[0].type, "current");
}

TEST_F(ImpedanceMode, TargetsWithOneTimeStampGiveAZeroEstimateAndAnErrorLine) {
  velmora_test::LogCapture log("ERROR", "%v");
  auto mode = make();
  Eigen::VectorXd p = Eigen::VectorXd::Zero(32);
  // Forty failed estimates in a row are one spell: one line.
  for (int i = 0; i < 50; ++i) {
    p[20] += 0.01;
    mode->step(p, std::nullopt, std::nullopt, true);  // the clock does not move
  }
  EXPECT_EQ(mode->controller().qd_desired()[8], 0.0);
  EXPECT_EQ(log.count("Error in estimating velocity: "), 1u);
  EXPECT_TRUE(server_.commands.back().values.allFinite());
}

// Between messages the tick applies the law of the last step again, at each measurement: the
// currents follow the posture instead of staying what the message's posture gave.
TEST_F(ImpedanceMode, TheTickAppliesTheLawAgainAtEachMeasurement) {
  auto mode = make();
  const Eigen::VectorXd p = arms_out_posture();
  const Eigen::VectorXd rest = Eigen::VectorXd::Zero(32);
  server_.measured.position = p;
  mode->hold(span(p), span(rest));  // no step yet: nothing to hold
  EXPECT_TRUE(server_.commands.empty());
  Eigen::VectorXd v = rest;
  v[18] = 0.5;
  mode->step(p, v, std::nullopt, true);
  const auto stepped = clock_->now();

  const auto [k, b] = mode->controller().get_impedance_coeff();
  const auto& ctt = UpbodyImpedanceController::current_to_torque();
  struct Case {
    const char* name;
    double shoulder_offset;  // measured minus target, robot joint 18
    double elbow_speed;      // measured, robot joint 21
    double since_step_s;     // when the tick comes
    bool target_velocity;    // the step's target velocity still counts
  };
  for (const Case c :
       {Case{"past_the_target", 0.2, 0.0, 0.004, true}, Case{"short_of_it", -0.2, 0.3, 0.008, true},
        Case{"stream_stopped", 0.2, 0.0, 0.020, false}}) {
    SCOPED_TRACE(c.name);
    clock_->advance(stepped +
                    std::chrono::nanoseconds(static_cast<std::int64_t>(c.since_step_s * 1e9)) -
                    clock_->now());
    Eigen::VectorXd q = p, qd = rest;
    q[18] += c.shoulder_offset;
    qd[21] = c.elbow_speed;
    server_.commands.clear();
    mode->hold(span(q), span(qd));
    ASSERT_EQ(server_.commands.size(), 1u);
    const auto& current = server_.commands[0];
    EXPECT_EQ(current.type, "current");
    const Eigen::VectorXd g = expected_gravity(q);
    for (int j = 0; j < 32; ++j) {
      if (j < 12) {
        EXPECT_EQ(current.values[j], 0.0) << j;
        continue;
      }
      const int i = j - 12;
      const double target_speed = c.target_velocity ? v[j] : 0.0;
      const double torque =
          std::clamp(g[i] - k[i] * (q[j] - p[j]) - b[i] * (qd[j] - target_speed), -50.0, 50.0);
      EXPECT_NEAR(current.values[j], torque / ctt[static_cast<std::size_t>(i)], 1e-9) << j;
    }
    // The spring pulls the shoulder back whichever side of the target it is on.
    EXPECT_LT((current.values[18] * 5.46 - g[6]) * c.shoulder_offset, 0.0);
  }

  // Gravity only: the weight of the posture measured now.
  mode->step(std::nullopt, std::nullopt, std::nullopt, true);
  Eigen::VectorXd q = p;
  q[13] += 0.3;
  server_.commands.clear();
  mode->hold(span(q), span(rest));
  ASSERT_EQ(server_.commands.size(), 1u);
  const Eigen::VectorXd g = expected_gravity(q);
  for (int j = 12; j < 32; ++j) {
    EXPECT_NEAR(server_.commands[0].values[j], g[j - 12] / ctt[static_cast<std::size_t>(j - 12)],
                1e-9)
        << j;
  }

  // A measurement that is not one finite value per joint moves nothing; neither does a mode
  // that is off.
  server_.commands.clear();
  q[21] = std::numeric_limits<double>::quiet_NaN();
  mode->hold(span(q), span(rest));
  mode->hold(span(p).first(31), span(rest).first(31));
  mode->disable();
  mode->hold(span(p), span(rest));
  EXPECT_TRUE(server_.commands.empty());
}

TEST_F(ImpedanceMode, ShortVectorsEndTheStepBeforeAnyCommand) {
  auto mode = make();
  EXPECT_THROW(mode->step(Eigen::VectorXd::Zero(31), std::nullopt, std::nullopt, true),
               std::invalid_argument);
  EXPECT_THROW(mode->step(Eigen::VectorXd::Zero(32), Eigen::VectorXd::Zero(20), std::nullopt, true),
               std::invalid_argument);
  EXPECT_TRUE(server_.commands.empty());
}

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1
