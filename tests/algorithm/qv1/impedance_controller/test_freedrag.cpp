// Free drag against a recording robot client on virtual time: start-up and leaving, the two
// sign conventions and units of its readers, its step, and its rigid-body dynamics.
#include "velmora_qvx/algorithm/qv1/impedance_controller/freedrag.hpp"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <numbers>

#include <gtest/gtest.h>
#include <pinocchio/algorithm/rnea.hpp>
#include <pinocchio/multibody/data.hpp>

#include "sdk/kinematics/kinematics_fixtures.hpp"
#include "support/error_text.hpp"
#include "velmora_qvx/sdk/scheduler/fixed_rate_scheduler.hpp"

namespace velmora_qvx::algorithm::qv1 {
namespace {

using namespace std::chrono_literals;
using sdk::ControlMode;

using velmora_test::error_text;

// What the client was asked, in order, with the virtual time of each call.
struct Call {
  // The tag that tests search by. control_joints stores its type text here, so a current command
  // is logged as "current" and a posture hold as "position".
  std::string what;
  std::chrono::nanoseconds at;
  Eigen::VectorXd values{};
  std::vector<ControlMode> modes{};
  GainMap gains{};
  // Filled by move_joints alone; for other calls it stays an empty joint list.
  JointSelection group{std::vector<int>{}};
};

// Stands in for the robot: commands and the settings read go into one ordered log, while the
// position, velocity and current reads leave no entry. The public fields are what the readers
// return, so a test can change the robot's state between two steps.
class RecordingClient : public FreeDragClient {
 public:
  explicit RecordingClient(std::shared_ptr<sdk::ManualClock> clock) : clock_(std::move(clock)) {
    // Each joint gets its own value, and none is zero because 32 points straddle it evenly, so a
    // swapped index or a lost sign shows up in a comparison.
    positions = Eigen::VectorXd::LinSpaced(32, -0.3, 0.3);
    velocities = Eigen::VectorXd::LinSpaced(32, 0.5, -0.5);
    // The step is 0.1, so joint 12 reads 2.2 and joint 13 reads 2.3.
    currents = Eigen::VectorXd::LinSpaced(32, 1.0, 4.1);
    // All PD with gains of 7.0 differs from what start-up sends, so a restore can be told apart
    // from settings that were left in place.
    settings.control_mode.assign(32, ControlMode::PD);
    for (const auto name : kGainNames)
      settings.gains.emplace_back(std::string(name), std::vector<double>(32, 7.0));
  }

  void set_enable(bool enable) override {
    log({"enable " + std::string(enable ? "on" : "off"), clock_->now()});
  }
  void set_control_modes(const std::vector<ControlMode>& modes) override {
    Call c{"modes", clock_->now()};
    c.modes = modes;
    log(std::move(c));
  }
  void set_gains(const GainMap& gains) override {
    // Throws before logging, so a refused call leaves no "gains" entry in the order the tests
    // compare.
    if (fail_gains) throw std::runtime_error("gains refused");
    Call c{"gains", clock_->now()};
    c.gains = gains;
    log(std::move(c));
  }
  void control_joints(const std::string& type, const Eigen::VectorXd& commands) override {
    log({type, clock_->now(), commands});
  }
  void move_joints(const JointSelection& group, const Eigen::VectorXd& position, double duration,
                   bool blocking) override {
    Call c{"move", clock_->now(), position};
    c.group = group;
    last_duration = duration;
    last_blocking = blocking;
    log(std::move(c));
  }
  Eigen::VectorXd joint_positions() override {
    // This is the only reader that costs time. A step with 7 ms of work is expected to last
    // exactly 7 ms, which holds only if the step reads the positions once.
    clock_->advance(read_cost);  // a step's work, in virtual time
    return positions;
  }
  Eigen::VectorXd joint_velocity() override { return velocities; }
  Eigen::VectorXd joint_current() override { return currents; }
  ControlSettings control_settings() override {
    // Logged although it is a read, so that tests can pin that the settings to restore are taken
    // before anything is changed.
    log({"settings", clock_->now()});
    return settings;
  }

  // Returns copies in call order, so a result stays valid after the log is cleared or grows.
  std::vector<Call> of(const std::string& what) const {
    std::vector<Call> out;
    for (const auto& c : calls) {
      if (c.what == what) out.push_back(c);
    }
    return out;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.what);
    return out;
  }

  std::vector<Call> calls;
  Eigen::VectorXd positions, velocities, currents;
  ControlSettings settings;
  std::chrono::nanoseconds read_cost{0};
  bool fail_gains = false;
  // The starting values here and in the next field are ones the tests don't expect, so finding 0.0
  // and false later proves that a move really set them.
  double last_duration = -1.0;
  bool last_blocking = true;

 private:
  void log(Call c) { calls.push_back(std::move(c)); }
  // The same clock object is given to FreeDrag, so its pauses and these time stamps lie on one
  // timeline.
  std::shared_ptr<sdk::ManualClock> clock_;
};

// Hands every call to a client the test keeps, so what was asked stays readable after the
// FreeDrag that owned this one is gone.
class ForwardingClient : public FreeDragClient {
 public:
  explicit ForwardingClient(RecordingClient& to) : to_(to) {}
  void set_enable(bool e) override { to_.set_enable(e); }
  void set_control_modes(const std::vector<ControlMode>& m) override { to_.set_control_modes(m); }
  void set_gains(const GainMap& g) override { to_.set_gains(g); }
  void control_joints(const std::string& t, const Eigen::VectorXd& c) override {
    to_.control_joints(t, c);
  }
  void move_joints(const JointSelection& g, const Eigen::VectorXd& p, double d, bool b) override {
    to_.move_joints(g, p, d, b);
  }
  Eigen::VectorXd joint_positions() override { return to_.joint_positions(); }
  Eigen::VectorXd joint_velocity() override { return to_.joint_velocity(); }
  Eigen::VectorXd joint_current() override { return to_.joint_current(); }
  ControlSettings control_settings() override { return to_.control_settings(); }

 private:
  // Not owned: the recording client has to outlive each FreeDrag built on it, because leaving
  // still sends commands.
  RecordingClient& to_;
};

// Holds the clock and the recording client for a test. A test's FreeDrag is a local of the test
// body, so it is destroyed before these members and its last commands still reach a living client.
class FreeDragTest : public ::testing::Test {
 protected:
  // Start-up runs inside the constructor, so the log already holds its four calls when this
  // returns. Tests that look only at later calls clear the log first.
  std::unique_ptr<FreeDrag> make(const YAML::Node& config = sdk::testing::qv1_config()) {
    return std::make_unique<FreeDrag>(config, std::make_unique<ForwardingClient>(*client_), clock_);
  }

  // Declared before the client, whose initialiser uses it; members are initialised in declaration
  // order.
  std::shared_ptr<sdk::ManualClock> clock_ = std::make_shared<sdk::ManualClock>();
  std::unique_ptr<RecordingClient> owned_client_ = std::make_unique<RecordingClient>(clock_);
  RecordingClient* client_ = owned_client_.get();
};

// Finds a gain by name in the list of pairs. The reference points into the list passed in, which
// must stay alive and unchanged while it is used; an absent name throws instead of giving an empty
// result.
const std::vector<double>& gain(const GainMap& gains, const std::string& name) {
  for (const auto& [have, values] : gains) {
    if (have == name) return values;
  }
  throw std::out_of_range(name);
}

TEST_F(FreeDragTest, StartUpEnablesThenSetsTheMixedModesThenTheGainsWithItsPauses) {
  const auto t0 = clock_->now();
  auto drag = make();
  EXPECT_EQ(client_->names(),
            (std::vector<std::string>{"settings", "enable on", "modes", "gains"}));
  const auto& c = client_->calls;
  // The pauses are checked as lower bounds, measured from one logged call to the next: 500 ms
  // before enabling, then 100 ms before the modes and 100 ms before the gains.
  EXPECT_GE(c[1].at - t0, 500ms);
  EXPECT_GE(c[2].at - c[1].at, 100ms);
  EXPECT_GE(c[3].at - c[2].at, 100ms);

  std::vector<ControlMode> modes(32, ControlMode::PD);
  // Thirteen joints are driven by current and the other 19 stay in PD. Joints 22 and 29 are in
  // this list, though the impedance mode's simulator test expects them not to be current-driven.
  for (int j : {12, 13, 14, 18, 19, 20, 21, 22, 25, 26, 27, 28, 29})
    modes[j] = ControlMode::CURRENT;
  EXPECT_EQ(c[2].modes, modes);
  const auto& gains = c[3].gains;
  ASSERT_EQ(gains.size(), 5u);
  // The position and velocity loops carry the same numbers as the PD loop, so checking kp and kd
  // below covers four of the five gains.
  EXPECT_EQ(gain(gains, "position_control_kp"), gain(gains, "pd_control_kp"));
  EXPECT_EQ(gain(gains, "velocity_control_kp"), gain(gains, "pd_control_kd"));
  const auto& kp = gain(gains, "pd_control_kp");
  const auto& kd = gain(gains, "pd_control_kd");
  const auto& ki = gain(gains, "velocity_control_ki");
  struct Row {
    int joint;
    double kp, kd, ki;
  };
  // A sample of joints, not the full table. Joints 16, 23 and 31, which stay in PD, are stiff at
  // 130, while the current-driven ones shown have 0.5. Joint 13 is current-driven too, but has no
  // integral gain.
  for (const Row r :
       {Row{0, 1.0, 0.4, 0}, Row{1, 1.0, 0.2, 0}, Row{2, 1.0, 0.3, 0}, Row{3, 1.0, 0.4, 0},
        Row{4, 0.1, 0.06, 0}, Row{11, 0.1, 0.06, 0}, Row{13, 0.5, 0.3, 0}, Row{16, 130, 5.0, 0},
        Row{18, 0.5, 0.05, 0.0001}, Row{22, 0.5, 0.05, 0.0001}, Row{23, 130, 5.0, 0},
        Row{29, 0.5, 0.05, 0.0001}, Row{31, 130, 5.0, 0}}) {
    EXPECT_EQ(kp[r.joint], r.kp) << r.joint;
    EXPECT_EQ(kd[r.joint], r.kd) << r.joint;
    EXPECT_EQ(ki[r.joint], r.ki) << r.joint;
  }
  // The record is empty until a tracked step has run.
  EXPECT_FALSE(drag->last_record_desired_position());
}

TEST_F(FreeDragTest, LeavingHoldsThePostureThenRestoresGainsThenModesOnce) {
  auto drag = make();
  client_->calls.clear();
  // Changed after start-up, so the hold can match only if the posture is read at the moment of
  // leaving.
  client_->positions[20] = 0.42;
  drag.reset();  // every way out of a program ends here
  ASSERT_EQ(client_->names(), (std::vector<std::string>{"position", "gains", "modes"}));
  // The hold is the client's own reading, sent back for all 32 joints with no change of sign or
  // unit.
  EXPECT_EQ(client_->calls[0].values, client_->positions);
  EXPECT_EQ(client_->calls[1].gains, client_->settings.gains);
  EXPECT_EQ(client_->calls[2].modes, client_->settings.control_mode);
}

// Leaves twice by hand and once through the destructor; only the first may send anything,
// otherwise a later call would command the robot again after control was given back.
TEST_F(FreeDragTest, ReleaseIsIdempotent) {
  auto drag = make();
  drag->release();
  const auto n = client_->calls.size();
  drag->release();
  drag.reset();
  EXPECT_EQ(client_->calls.size(), n);
}

TEST_F(FreeDragTest, AStartUpThatFailsHalfwayPutsTheRobotBackBeforeTheErrorLeaves) {
  // The flag stays set, so the gains are refused a second time while leaving. That second failure
  // must neither replace the first error nor stop the modes from being restored.
  client_->fail_gains = true;
  // A constructor that throws never gets its object's destructor run, so the restoring has to
  // happen on the way out of construction.
  EXPECT_EQ(error_text([&] { make(); }), "gains refused");
  // The modes went out, the gains failed; leaving still holds the posture and puts the modes
  // back (the gains, refused, stay).
  const auto names = client_->names();
  EXPECT_EQ(names,
            (std::vector<std::string>{"settings", "enable on", "modes", "position", "modes"}));
}

// Checks each joint against its sign and scale. Joints 0 to 11 keep their sign and stay in radians
// even when "deg" is asked for, so a "deg" vector mixes units: radians below joint 12, degrees
// from there on.
TEST_F(FreeDragTest, ReadersConvertOnlyTheUpperBodyInTheirConventionAndUnit) {
  auto drag = make();
  const Eigen::VectorXd p = client_->positions;
  const std::vector<int> flipped = {13, 15, 16, 17, 19, 20, 22, 27};
  const auto is_flipped = [&](int j) {
    return std::find(flipped.begin(), flipped.end(), j) != flipped.end();
  };
  constexpr double kDeg = 180.0 / std::numbers::pi;

  // The defaults are "urdf" and "rad", which is how positions arrive, so nothing is converted.
  Eigen::VectorXd urdf = drag->get_position();
  EXPECT_EQ(urdf, p);
  urdf[0] = 99.0;  // a new vector: the client's reading stays
  EXPECT_EQ(client_->positions, p);

  const Eigen::VectorXd real = drag->get_position("real", "rad");
  const Eigen::VectorXd deg = drag->get_position("urdf", "deg");
  const Eigen::VectorXd real_deg = drag->get_position("real", "deg");
  for (int j = 0; j < 32; ++j) {
    const double sign = is_flipped(j) ? -1.0 : 1.0;
    const double scale = j >= 12 ? kDeg : 1.0;
    // Exact equality is fair here because a change of sign doesn't round; the scaled values below
    // allow for the order of the multiplications.
    EXPECT_EQ(real[j], sign * p[j]) << j;
    EXPECT_DOUBLE_EQ(deg[j], scale * p[j]) << j;
    EXPECT_DOUBLE_EQ(real_deg[j], sign * scale * p[j]) << j;
  }
  client_->positions[19] = 0.5;
  // Joint 19 is flipped: 0.5 rad becomes -0.5 * 57.2958 = -28.648 degrees.
  EXPECT_NEAR(drag->get_position("real", "deg")[19], -28.648, 1e-3);

  const Eigen::VectorXd v = drag->get_velocity("real", "rad");
  for (int j = 0; j < 32; ++j) {
    EXPECT_EQ(v[j], (is_flipped(j) ? -1.0 : 1.0) * client_->velocities[j]) << j;
  }

  // Currents arrive in the robot's convention: flipped for "urdf", as delivered for "real".
  const Eigen::VectorXd cu = drag->get_current();
  const Eigen::VectorXd cr = drag->get_current("real");
  // Only the 20 upper-body joints come back, so entry i is joint 12 + i. Entry 1 is joint 13,
  // delivered as 2.3: "real" gives 2.3 and "urdf" gives -2.3.
  ASSERT_EQ(cu.size(), 20);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(cr[i], client_->currents[12 + i]) << i;
    EXPECT_EQ(cu[i], (is_flipped(12 + i) ? -1.0 : 1.0) * client_->currents[12 + i]) << i;
  }
}

struct BadReading {
  const char* name;
  std::function<void(FreeDrag&)> call;
  const char* message;
};

// Texts are matched with their case, so "URDF" and "Real" are refused. In the "both" row the two
// arguments are wrong and the direction's message must win.
TEST_F(FreeDragTest, ReadersRefuseUnknownTextsDirectionFirst) {
  auto drag = make();
  const std::vector<BadReading> cases = {
      {"capitals", [](FreeDrag& d) { d.get_position("URDF"); },
       "Invalid position direction. Available options are 'urdf' or 'real' "},
      {"both", [](FreeDrag& d) { d.get_position("up", "degrees"); },
       "Invalid position direction. Available options are 'urdf' or 'real' "},
      {"unit", [](FreeDrag& d) { d.get_position("real", "degrees"); },
       "Invalid position unit. Available options are 'deg' or 'rad' "},
      {"velocityDirection", [](FreeDrag& d) { d.get_velocity("Real"); },
       "Invalid velocity direction. Available options are 'urdf' or 'real' "},
      {"velocityUnit", [](FreeDrag& d) { d.get_velocity("urdf", "radians"); },
       "Invalid velocity unit. Available options are 'deg' or 'rad' "},
      {"current", [](FreeDrag& d) { d.get_current("rad"); },
       "Invalid direction. Available options are 'urdf' or 'real' "},
  };
  for (const auto& c : cases) {
    // Caught by type here, so an exception of another kind escapes and fails the test even if its
    // text matches.
    try {
      c.call(*drag);
      ADD_FAILURE() << c.name;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), c.message) << c.name;
    }
  }
}

TEST_F(FreeDragTest, CommandsPassThroughTheClient) {
  auto drag = make();
  client_->calls.clear();
  EXPECT_EQ(drag->set_current(Eigen::VectorXd::LinSpaced(20, 1, 20)), 0);
  // The 20 upper-body currents are widened to 32 entries with zeros for joints 0 to 11, so the
  // value for joint 12 sits at index 12, not 0.
  Eigen::VectorXd expected = Eigen::VectorXd::Zero(32);
  expected.tail(20) = Eigen::VectorXd::LinSpaced(20, 1, 20);
  ASSERT_EQ(client_->of("current").size(), 1u);
  EXPECT_EQ(client_->of("current")[0].values, expected);

  EXPECT_EQ(drag->set_position(sdk::ControlGroup::LEFT_ARM, Eigen::VectorXd::Ones(7)), 0);
  const auto move = client_->of("move").at(0);
  // std::get throws if the selection holds a joint list, so this also checks that the named group
  // is passed on as it is.
  EXPECT_EQ(std::get<sdk::ControlGroup>(move.group), sdk::ControlGroup::LEFT_ARM);
  EXPECT_EQ(client_->last_duration, 0.0);
  EXPECT_FALSE(client_->last_blocking);
}

// Works out the gravity torques apart from the step under test: the measured joints are mapped
// into the model's configuration, Pinocchio computes gravity in its own Data, and the result is
// mapped back to the robot's order before the upper body, joints 12 to 31, is cut out.
Eigen::VectorXd expected_upbody_gravity(const FreeDrag& drag, const Eigen::VectorXd& q_real) {
  pinocchio::Data data(drag.model());
  const Eigen::VectorXd g =
      pinocchio::computeGeneralizedGravity(drag.model(), data, drag.q_real2pin(q_real));
  return drag.dq_pin2real(g).segment(12, 20);
}

TEST_F(FreeDragTest, UntrackedStepSendsTheGravityCurrentsAndFeedsTheMeasuredVelocities) {
  auto drag = make(sdk::testing::qv1_config("", "freeflyer"));
  client_->calls.clear();
  drag->run();
  const auto currents = client_->of("current");
  ASSERT_EQ(currents.size(), 1u);
  EXPECT_TRUE(client_->of("move").empty());
  const Eigen::VectorXd g = expected_upbody_gravity(*drag, client_->positions);
  // Guards against a hollow pass: if gravity were zero, the currents would match whatever the
  // torque constants were.
  EXPECT_GT(g.cwiseAbs().maxCoeff(), 1.0);
  const auto& ctt = drag->current_to_torque();
  for (int j = 0; j < 32; ++j) {
    // Torque over torque constant gives amperes. Both vectors start at joint 12, so joint 18 uses
    // entry 6.
    const double want = j < 12 ? 0.0 : g[j - 12] / ctt[static_cast<std::size_t>(j - 12)];
    EXPECT_NEAR(currents[0].values[j], want, 1e-12) << j;
  }
  EXPECT_EQ(ctt[10], 2.048);  // the first wrist joint's constant differs from the server mode's
  EXPECT_FALSE(drag->last_record_desired_position());
  // The model's joint velocities are the measured ones after a step, no longer zeros.
  EXPECT_EQ(drag->v_real(), client_->velocities);
}

// Construction accepts a configuration with a locked joint; it is the step that fails, because the
// joint is no longer in the model. No current may have gone out by then.
TEST_F(FreeDragTest, ALockedJointFailsTheStepBeforeAnyCommand) {
  auto drag = make(sdk::testing::qv1_config("joints_to_lock: [head_yaw]"));
  EXPECT_EQ(drag->v_real()[15], 0.0);
  client_->calls.clear();
  EXPECT_EQ(error_text([&] { drag->run(); }), "Joint head_yaw not found in robot model");
  EXPECT_TRUE(client_->of("current").empty());
}

TEST_F(FreeDragTest, TrackedStepsDeriveTheVelocityFromTheLastRecordedTarget) {
  auto drag = make();
  client_->calls.clear();
  // Tracking without a target is refused before any command. Reads aren't logged, so the empty log
  // says nothing about them.
  EXPECT_EQ(error_text([&] { drag->run(std::nullopt, std::nullopt, std::nullopt, 0.005, true); }),
            "desired_position is required when enable_track is True");
  EXPECT_TRUE(client_->calls.empty());

  Eigen::VectorXd p1 = client_->positions.segment(12, 20);
  drag->run(p1, std::nullopt, std::nullopt, 0.005, true);
  // With no earlier target there is nothing to take a difference from, so the first tracked step
  // wants zero velocity rather than a jump.
  EXPECT_EQ(drag->motion_controller().qd_desired(), Eigen::VectorXd::Zero(20));
  const Eigen::VectorXd p1_sent = p1;
  p1.setConstant(5.0);  // the record is a copy
  EXPECT_EQ(*drag->last_record_desired_position(), p1_sent);

  Eigen::VectorXd p2 = p1_sent;
  p2[6] += 0.01;
  drag->run(p2, std::nullopt, std::nullopt, 0.005, true);
  // The difference of targets over the step time: 0.01 rad / 0.005 s = 2.0 rad/s.
  EXPECT_NEAR(drag->motion_controller().qd_desired()[6], 2.0, 1e-9);
  // Untracked steps leave the record; a given velocity is used unchanged and still recorded.
  drag->run();
  const Eigen::VectorXd v = Eigen::VectorXd::Constant(20, 0.3);
  drag->run(p1_sent, v, std::nullopt, 0.005, true);
  EXPECT_EQ(drag->motion_controller().qd_desired(), v);
  EXPECT_EQ(*drag->last_record_desired_position(), p1_sent);

  // The held joints get their entries of the desired position, in this order.
  const auto move = client_->of("move").back();
  EXPECT_EQ(std::get<std::vector<int>>(move.group), (std::vector<int>{15, 16, 17, 23, 24, 30, 31}));
  ASSERT_EQ(move.values.size(), 7);
  // Each entry is the joint number less 12, since the desired position starts at joint 12: joint
  // 15 reads entry 3 and joint 31 entry 19.
  const int entries[] = {3, 4, 5, 11, 12, 18, 19};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(move.values[i], p1_sent[entries[i]]) << i;
}

TEST_F(FreeDragTest, TrackedCurrentsAreBoundedUntrackedOnesAreNot) {
  auto drag = make();
  client_->calls.clear();
  Eigen::VectorXd p = client_->positions.segment(12, 20);
  p[6] += 2.0;  // left shoulder pitch: 60 * 2 N·m above gravity, bounded to 50
  // Asking for the measured velocities leaves no velocity error, so the 2 rad position error alone
  // drives the torque past its bound.
  drag->run(p, Eigen::VectorXd(client_->velocities.segment(12, 20)), std::nullopt, 0.005, true);
  // The bound acts on the torque, before the division: 50 / 5.46 is about 9.16 A at joint 18,
  // which is entry 6.
  EXPECT_NEAR(client_->of("current").back().values[18], 50.0 / 5.46, 1e-12);
  drag->motion_controller().set_impedance_coeff(Eigen::VectorXd::Zero(20),
                                                Eigen::VectorXd::Zero(20));
  // With the law's gains off, a tracked step sends the gravity currents.
  drag->run(p, std::nullopt, std::nullopt, 0.005, true);
  drag->run();
  const auto currents = client_->of("current");
  // Entry 0 is the bounded step above; 1 is tracked with zero gains and 2 untracked. The client's
  // posture doesn't change between them, so gravity is the same.
  EXPECT_TRUE(currents[1].values.isApprox(currents[2].values, 1e-12));
}

// Short work is padded up to 5 ms and long work gets no extra wait. The last row shows that
// desired_dt doesn't set the pace: 2 ms still gives a 5 ms step. It also follows the 7 ms overrun,
// so lost time isn't made up by a shorter step.
TEST_F(FreeDragTest, AStepLastsFiveMillisecondsUnlessItOverruns) {
  auto drag = make();
  struct Case {
    std::chrono::nanoseconds work;
    double desired_dt;
    std::chrono::nanoseconds lasts;
  };
  for (const Case c : {Case{3ms, 0.005, 5ms}, Case{5ms, 0.005, 5ms}, Case{7ms, 0.005, 7ms},
                       Case{3ms, 0.002, 5ms}}) {
    // Set after start-up, and the clock is read again for each case, so only the step itself is
    // timed.
    client_->read_cost = c.work;
    const auto start = clock_->now();
    drag->run(std::nullopt, std::nullopt, std::nullopt, c.desired_dt, false);
    EXPECT_EQ(clock_->now() - start, c.lasts) << c.work.count();
  }
}

// Pinocchio counts its fixed universe as joint 0, so 32 joints on a fixed base give njoints 33 and
// nv 32. A free-flyer root adds one joint with six velocities: 34 and 38.
struct DynamicsCase {
  const char* name;
  const char* root;
  int njoints;
  int nv;
};

class FreeDragDynamics : public FreeDragTest, public ::testing::WithParamInterface<DynamicsCase> {};

TEST_P(FreeDragDynamics, RegressorTimesParametersIsTheInverseDynamics) {
  const auto& c = GetParam();
  auto drag = make(sdk::testing::qv1_config("", c.root));
  const auto& model = drag->model();
  ASSERT_EQ(model.njoints, c.njoints);
  const Eigen::VectorXd params = drag->get_inertia_params();
  // Ten inertial parameters per joint, with none for the universe: 330 for the free flyer and 320
  // for the fixed root. Joint i starts at 10 * (i - 1), so joint 5 fills entries 40 to 49.
  EXPECT_EQ(params.size(), 10 * (c.njoints - 1));
  for (int i : {1, 5, c.njoints - 1}) {
    EXPECT_EQ(drag->get_inertia_params(i), params.segment(10 * (i - 1), 10)) << i;
  }

  // Taken from a measured posture and not from evenly spaced numbers, because a free-flyer
  // configuration contains a unit quaternion and has one entry more than nv.
  const Eigen::VectorXd q = drag->q_real2pin(client_->positions);
  // Nonzero velocities and accelerations bring the inertial and Coriolis terms into play; at rest
  // only gravity would be compared.
  const Eigen::VectorXd v = Eigen::VectorXd::LinSpaced(c.nv, -1.0, 1.0);
  const Eigen::VectorXd a = Eigen::VectorXd::LinSpaced(c.nv, 2.0, -2.0);
  const Eigen::MatrixXd y = drag->get_joint_torque_regressor(q, v, a);
  EXPECT_EQ(y.rows(), c.nv);
  EXPECT_EQ(y.cols(), params.size());
  pinocchio::Data data(model);
  const Eigen::VectorXd tau = pinocchio::rnea(model, data, q, v, a);
  // Inverse dynamics is linear in the inertial parameters, so the regressor times the parameters
  // must give the torques of Pinocchio's own algorithm. This also ties the column order to the
  // parameter order.
  EXPECT_TRUE((y * params).isApprox(tau, 1e-9));

  // Gravity alone, whatever v and a say.
  const Eigen::VectorXd g = drag->get_joint_torque(q, v, a);
  EXPECT_EQ(g.size(), c.nv);
  EXPECT_TRUE(g.isApprox(
      drag->get_joint_torque(q, Eigen::VectorXd::Zero(c.nv), Eigen::VectorXd::Zero(c.nv))));
}

// The last argument names each instance after its root. GoogleTest needs these names to be unique
// and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Roots, FreeDragDynamics,
                         ::testing::Values(DynamicsCase{"FreeFlyer", "freeflyer", 34, 38},
                                           DynamicsCase{"Fixed", "fixed", 33, 32}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velmora_qvx::algorithm::qv1
