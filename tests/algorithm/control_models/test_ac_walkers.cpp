// The actor-critic walkers with a sinusoidal gait clock: the engine (AlgorithmQV1RLAC and its
// encoder form, with networks a test subclass puts in place) and the nowhla walking and stair
// policies through their real loading path, with checkpoints written by the tests: the gait
// clock, the observation layouts value by value (networks that echo chosen inputs), clipping
// and scaling, the encoder histories, bad input and load failures.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "support/log_capture.hpp"
#include "support/policy_networks.hpp"
#include "support/test_networks.hpp"
#include "velmora_core/nn/networks.hpp"
#include "velmora_qvx/algorithm/qv1/nowhla/zd_algorithm_qv1_nowhla_rl_walk.hpp"
#include "velmora_qvx/algorithm/qv1/zd_algorithm_qv1_rl.hpp"

namespace {

namespace fs = std::filesystem;
namespace nn = velmora_core::nn;
using velmora_core::FlagState;
using velmora_core::FunctionResult;
using velmora_qvx::algorithm::ControlModelConfigError;
using velmora_qvx::algorithm::qv1::ACWalkCommand;
using velmora_qvx::algorithm::qv1::ACWalkMeasurement;
using velmora_qvx::algorithm::qv1::ACWalkSettings;
using velmora_qvx::algorithm::qv1::AlgorithmQV1RLAC;
using velmora_qvx::algorithm::qv1::AlgorithmQV1RLACEncoder;
using velmora_qvx::algorithm::qv1::nowhla::AlgorithmQV1NowhlaRLStairEncoderControlModel;
using velmora_qvx::algorithm::qv1::nowhla::AlgorithmQV1NowhlaRLWalkEncoderControlModel;
using velmora_test::actor_critic;
using velmora_test::constant_mlp;
using velmora_test::echo_mlp;
using velmora_test::TempDir;
using velmora_test::write_checkpoint;
// Hides the shared capture of the same name inside this file, fixing the level and a bare message
// format. count() gives the number of lines that contain the text, so two hits in one line count
// once.
struct LogCapture : velmora_test::LogCapture {
  LogCapture() : velmora_test::LogCapture("INFO", "%v") {}
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& line : lines()) n += line.find(text) != std::string::npos;
    return n;
  }
};

// Default joint angles in radians for the 32-joint order. Targets are these angles plus the scaled
// action, so the tests subtract them to get the action back.
const std::vector<double> kQV1Pose{0.0,     0.0,    -0.2618, 0.5236, -0.2618, 0.0,  0.0, 0.0,
                                   -0.2618, 0.5236, -0.2618, 0.0,    0.0,     0.0,  0.0, 0.0,
                                   0.0,     0.0,    0.0,     0.2,    0.0,     -0.3, 0.0, 0.0,
                                   0.0,     0.0,    -0.2,    0.0,    -0.3,    0.0,  0.0, 0.0};
// The same pose cut down to 20 joints: the first twelve entries, then entries 18 to 21 and 25 to
// 28 of the table above.
const std::vector<double> kNowhlaPose{0.0, 0.0,     -0.2618, 0.5236,  -0.2618, 0.0, 0.0,
                                      0.0, -0.2618, 0.5236,  -0.2618, 0.0,     0.0, 0.2,
                                      0.0, -0.3,    0.0,     -0.2,    0.0,     -0.3};

// One call's arguments, owning the arrays the measurement views.
struct Tick {
  // The measurement holds views into these members, so a Tick must outlive every measurement taken
  // from it.
  std::vector<double> q, dq, init, heights;
  bool with_heights = false;
  std::array<double, 3> commands{0, 0, 0};
  std::array<double, 3> xyz{0, 0, 0.9};
  // The order is x, y, z, w; the default is no rotation. A tilt about y by angle 2a is written {0,
  // sin a, 0, cos a}.
  std::array<double, 4> quat{0, 0, 0, 1};
  std::array<double, 3> vel{0, 0, 0};
  std::array<double, 3> rpy{0, 0, 0};

  // By default the robot stands still in the given pose and the starting output equals it, so
  // joint offsets and the seeded last action are zero.
  explicit Tick(const std::vector<double>& pose) : q(pose), dq(pose.size(), 0.0), init(pose) {}
  ACWalkMeasurement measurement() const {
    ACWalkMeasurement m{.init_output = init,
                        .commands = commands,
                        .base_measured_xyz_to_world = xyz,
                        .base_measured_quat_to_world = quat,
                        .base_measured_xyz_vel_to_world = vel,
                        .base_measured_rpy_vel_to_world = rpy,
                        .joint_measured_position_urdf = q,
                        .joint_measured_velocity_urdf = dq};
    // Without the flag the field stays unset, which is a different input from an empty list of
    // heights.
    if (with_heights) m.measured_surround_heights = std::span<const double>(heights);
    return m;
  }
};

// The engine with networks given by the test (none when left empty).
template <class Base>
class WithNetworks : public Base {
 public:
  using Base::Base;
  nn::StateDict actor, encoder;
  std::vector<int> actor_sizes;    // actor in, critic in, actions, hidden width
  std::vector<int> encoder_sizes;  // in, out, hidden width
  // Counts the calls of load_model(), so a test can tell whether the engine has tried to load at
  // all.
  int loads = 0;

 protected:
  // Takes the place of reading a file. It returns true even when no actor was given, so a test can
  // get past loading and see what a step does without a network.
  bool load_model() override {
    ++loads;
    if (!actor.empty()) {
      // The sizes must match the state dictionary loaded next: the actor has one hidden layer of
      // the given width, and the critic a hidden layer of one unit.
      this->nn_actor.emplace(actor_sizes[0], actor_sizes[1], actor_sizes[2],
                             std::vector<int>{actor_sizes[3]}, std::vector<int>{1});
      this->nn_actor->load_state_dict(actor);
    }
    // The encoder member exists only in the encoder form of the engine, so this block must not be
    // compiled for the plain one.
    if constexpr (std::is_base_of_v<AlgorithmQV1RLACEncoder, Base>) {
      if (!encoder.empty()) {
        this->nn_encoder.emplace(encoder_sizes[0], encoder_sizes[1],
                                 std::vector<int>{encoder_sizes[2]});
        this->nn_encoder->load_state_dict(encoder);
      }
    }
    return true;
  }
};
using TestAC = WithNetworks<AlgorithmQV1RLAC>;
using TestACEncoder = WithNetworks<AlgorithmQV1RLACEncoder>;

// An actor of `width` inputs and 32 actions echoing `picks` (padded with zeros to 32).
nn::StateDict echo_actor(int width, std::vector<int64_t> picks, int actions = 32) {
  // Outputs beyond the given picks get the index -1, which echoes no input and leaves the action
  // at zero.
  picks.resize(actions, -1);
  // The critic is as small as it can be, one input and one hidden unit, because these tests look
  // only at the actor's output.
  return actor_critic(echo_mlp("actor", width, {actions}, picks), 1, {1}, actions);
}
nn::StateDict constant_actor(int width, std::vector<float> values) {
  // The number of actions is the number of values, so a caller must pass one value for each joint.
  const auto n = static_cast<int64_t>(values.size());
  return actor_critic(constant_mlp("actor", width, {n}, values), 1, {1}, n);
}

//---- engine: construction ----

TEST(AlgorithmQV1RLAC, ConstructionTablesAndPeriodChecks) {
  const AlgorithmQV1RLAC model;
  EXPECT_EQ(model.num_of_joints, 32);
  EXPECT_EQ(model.num_of_joints_controlled, 32);
  EXPECT_EQ(model.joint_default_position, kQV1Pose);
  // Of the five control modes exactly one is set for each joint; here it is the PD torque mode.
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(model.index_of_joints_controlled[i], i);
    EXPECT_EQ(model.flag_joint_pd_torque_control[i], FlagState::SET);
    EXPECT_EQ(model.flag_joint_position_control[i], FlagState::CLEAR);
    EXPECT_EQ(model.flag_joint_pd_position_control[i], FlagState::CLEAR);
    EXPECT_EQ(model.flag_joint_velocity_control[i], FlagState::CLEAR);
    EXPECT_EQ(model.flag_joint_kinetic_control[i], FlagState::CLEAR);
  }
  EXPECT_EQ(model.ac_profile, "QV1T1");
  EXPECT_EQ(model.gait_clock_dt, 0.01);
  // The ratio in use is a pointer to one of the presets, so the check compares addresses. A caller
  // switches gait by pointing it at another preset.
  EXPECT_EQ(model.gait_phase_ratio, &model.gait_phase_ratio_stand);
  EXPECT_FALSE(model.nn_actor.has_value());
  // The period must be positive and finite. NaN needs its own case because it compares false with
  // everything, so a plain "less than or equal to zero" test would let it through.
  for (const double dt : {0.0, -0.01, std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(AlgorithmQV1RLAC({.dt = dt}), ControlModelConfigError) << dt;
  }
}

//---- engine: gait clock, first call, observation ----

TEST(AlgorithmQV1RLAC, FirstCallHoldsTheStartingPoseAndSeedsTheLastAction) {
  TestAC model;
  model.actor = echo_actor(121, {});
  model.actor_sizes = {121, 1, 32, 32};
  // A scale other than 1 shows that the seeded action is divided by it and that the clip limits
  // depend on it.
  model.nn_actor_output_scale_factor = 2.0f;
  Tick t(kQV1Pose);
  t.init[3] += 0.2;  // left knee 0.2 rad off the default
  // This has more digits than a float can hold, so the check on the targets below also pins down
  // the rounding through float.
  t.init[20] = 0.123456789;
  t.commands = {1.0, 1.0, 1.0};
  ACWalkCommand out;
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  ASSERT_EQ(out.joint_pd_control_target.size(), 32u);
  // The first call sends the starting output and not the network's action: the actor's zeros would
  // have pulled the left knee back to its default.
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(out.joint_pd_control_target[i], static_cast<double>(static_cast<float>(t.init[i])));
  }
  // The clock does not move on the first call. Phase 0 for one leg puts the other half a cycle
  // ahead at 0.5, which gives cosines of 1 and -1.
  EXPECT_EQ(model.gait_clock_time, 0.0);
  EXPECT_EQ(model.gait_phase, (std::array<float, 2>{0.0f, 0.5f}));
  EXPECT_NEAR(model.nn_actor_input_gait_phase_sin[0], 0.0f, 1e-6);
  EXPECT_NEAR(model.nn_actor_input_gait_phase_sin[1], 0.0f, 1e-6);
  EXPECT_NEAR(model.nn_actor_input_gait_phase_cos[0], 1.0f, 1e-6);
  EXPECT_NEAR(model.nn_actor_input_gait_phase_cos[1], -1.0f, 1e-6);
  EXPECT_EQ(model.nn_actor_input_commands, (std::array<float, 3>{0, 0, 0}));  // not read yet
  EXPECT_NEAR(model.nn_actor_input_action[3], 0.1f, 1e-6);                    // 0.2 / scale 2
  EXPECT_EQ(model.nn_actor_input_action[0], 0.0f);
  EXPECT_EQ(model.nn_actor_input.size(), 121u);
  // The limit is set on the unscaled action: 3.14 / 2 = 1.57, which the scale of 2 turns back into
  // at most 3.14 rad of offset.
  EXPECT_EQ(model.nn_actor_output_clip_max[0], 3.14f / 2.0f);
  EXPECT_EQ(model.nn_actor_output_clip_min[0], -3.14f / 2.0f);
  EXPECT_EQ(model.loads, 1);
  EXPECT_EQ(model.flag_actor_inited, FlagState::SET);
}

TEST(AlgorithmQV1RLAC, GaitClockPhasesAveragesAndCommands) {
  TestAC model;
  model.actor = constant_actor(121, std::vector<float>(32, 0.0f));
  model.actor_sizes = {121, 1, 32, 32};
  Tick t(kQV1Pose);
  t.vel = {0.4, 0.0, 0.0};
  t.rpy = {0.0, 0.0, 0.3};
  ACWalkCommand out;
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  t.commands = {1.0, 0.2, -0.7};
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  // The first call set things up at time zero, so after the second the clock has advanced by one
  // period of 0.01.
  EXPECT_DOUBLE_EQ(model.gait_clock_time, 0.01);
  EXPECT_NEAR(model.gait_phase[0], 0.01f, 1e-7);
  EXPECT_NEAR(model.gait_phase[1], 0.51f, 1e-7);
  // Commands are limited to half a unit either way: 1.0 becomes 0.5 and -0.7 becomes -0.5, while
  // 0.2 passes unchanged.
  EXPECT_EQ(model.nn_actor_input_commands, (std::array<float, 3>{0.5f, 0.2f, -0.5f}));
  // An action of zero holds the default pose.
  for (int i = 0; i < 32; ++i) EXPECT_NEAR(out.joint_pd_control_target[i], kQV1Pose[i], 1e-7);

  // k steps of a constant velocity from zero averages: v (1 - 0.98^k), w (1 - 0.99^k).
  for (int k = 2; k <= 50; ++k) ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  // The first call does not average. The second call was step 1 and the loop added 49, so k is 50:
  // 0.4 (1 - 0.98^50) is about 0.254, and 0.3 (1 - 0.99^50) about 0.118.
  EXPECT_NEAR(model.base_linear_velocity_avg[0], 0.4 * (1 - std::pow(0.98, 50)), 1e-5);
  EXPECT_NEAR(model.base_angular_velocity_avg[2], 0.3 * (1 - std::pow(0.99, 50)), 1e-5);
  EXPECT_EQ(model.nn_actor_input_base_linear_velocity_avg, model.base_linear_velocity_avg);

  // A fraction of 0.75: the leg half a cycle behind is at 0.25.
  model.gait_clock_time = 0.74;
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  // The step adds 0.01 to 0.74. The other leg would be at 1.25, and dropping the whole cycle
  // leaves 0.25.
  EXPECT_NEAR(model.gait_phase[0], 0.75f, 1e-6);
  EXPECT_NEAR(model.gait_phase[1], 0.25f, 1e-6);

  // The walk preset reaches the observation; the stand preset is unchanged.
  model.gait_phase_ratio = &model.gait_phase_ratio_walk;
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  EXPECT_EQ(model.nn_actor_input_gait_phase_ratio, (std::array<float, 2>{0.35f, 0.35f}));
  EXPECT_EQ(model.gait_phase_ratio_stand, (std::array<float, 2>{0.0f, 0.0f}));
}

// The "QV1T1" layout through an echo actor: action j (j < 32) shows observation value pick[j].
TEST(AlgorithmQV1RLAC, QV1T1ObservationLayout) {
  Tick t(kQV1Pose);
  // The three offsets have different factors and grow with the joint number, so a swapped block or
  // a shifted index changes the value that comes back.
  for (int i = 0; i < 32; ++i) {
    t.q[i] += 0.01 * (i + 1);
    t.dq[i] = -0.02 * (i + 1);
    t.init[i] += 0.03 * (i + 1);
  }
  t.vel = {0.11, 0.12, 0.13};
  t.rpy = {0.21, 0.22, 0.23};
  t.xyz = {0.0, 0.0, 0.95};
  t.quat = {0.0, std::sin(0.1), 0.0, std::cos(0.1)};
  const auto g = nn::quat_rotate_inverse(
      {0.0f, static_cast<float>(std::sin(0.1)), 0.0f, static_cast<float>(std::cos(0.1))},
      {0.0f, 0.0f, -1.0f});
  // The expected order begins with linear velocity, angular velocity, projected gravity and
  // commands. The forward command is sent as 1.0 and expected as 0.5 after the limit.
  std::vector<float> expected{0.11f, 0.12f, 0.13f, 0.21f, 0.22f, 0.23f,
                              g[0],  g[1],  g[2],  0.5f,  -0.3f, 0.2f};
  for (int i = 0; i < 32; ++i) expected.push_back(static_cast<float>(0.01 * (i + 1)));
  for (int i = 0; i < 32; ++i) expected.push_back(static_cast<float>(-0.02 * (i + 1)));
  // The last action of the second call is what the first call seeded from the starting output,
  // hence the offsets of 0.03 per joint.
  for (int i = 0; i < 32; ++i) expected.push_back(static_cast<float>(0.03 * (i + 1)));
  const float pi2 = static_cast<float>(2 * M_PI);
  // One step after the start the legs are at phases 0.01 and 0.51; the layout has both sines
  // before both cosines.
  for (const float p : {0.01f, 0.51f}) expected.push_back(std::sin(pi2 * p));
  for (const float p : {0.01f, 0.51f}) expected.push_back(std::cos(pi2 * p));
  expected.insert(expected.end(), {0.35f, 0.35f, 0.95f - 0.9f});
  // The averages have made one step from zero, so they hold 0.02 of the linear velocity and 0.01
  // of the angular velocity.
  expected.insert(expected.end(), {0.02f * 0.11f, 0.02f * 0.12f, 0.02f * 0.13f});
  expected.insert(expected.end(), {0.01f * 0.21f, 0.01f * 0.22f, 0.01f * 0.23f});
  ASSERT_EQ(expected.size(), 121u);
  // An actor has 32 outputs, so the 121 values are read in four passes that start at 0, 32, 64 and
  // 96; the last pass checks 25 values.
  for (int from = 0; from < 121; from += 32) {
    std::vector<int64_t> picks;
    for (int k = from; k < std::min(from + 32, 121); ++k) picks.push_back(k);
    TestAC model;
    model.actor = echo_actor(121, picks);
    model.actor_sizes = {121, 1, 32, 32};
    model.gait_phase_ratio = &model.gait_phase_ratio_walk;
    ACWalkCommand out;
    ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
    t.commands = {1.0, -0.3, 0.2};
    ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
    // The tick is reused by the next pass, whose first call should again see zero commands.
    t.commands = {0, 0, 0};
    for (std::size_t j = 0; j < picks.size(); ++j) {
      // With the scale at 1, the target minus the default pose is the action itself, which is the
      // echoed observation value. The expected values lie inside the clip limits, so none is cut.
      EXPECT_NEAR(out.joint_pd_control_target[j] - static_cast<float>(kQV1Pose[j]),
                  expected[picks[j]], 2e-5)
          << "observation value " << picks[j];
    }
  }
}

TEST(AlgorithmQV1RLAC, ClipsAndScalesTheAction) {
  TestAC model;
  std::vector<float> raw(32, 0.0f);
  raw[3] = 5.0f;
  raw[4] = -2.0f;
  model.actor = constant_actor(121, raw);
  model.actor_sizes = {121, 1, 32, 32};
  // Halving the scale doubles the limit to 3.14 / 0.5 = 6.28, so a raw action of 5 is not cut and
  // moves the knee by 2.5 rad.
  model.nn_actor_output_scale_factor = 0.5f;
  Tick t(kQV1Pose);
  ACWalkCommand out;
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  EXPECT_EQ(model.nn_actor_output_clip_max[0], 6.28f);
  EXPECT_EQ(model.nn_actor_output_scale[0], 0.5f);
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  EXPECT_EQ(model.nn_actor_output_raw[3], 5.0f);
  EXPECT_EQ(model.nn_actor_output[3], 5.0f);  // within +-6.28
  EXPECT_NEAR(out.joint_pd_control_target[3], 0.5236 + 2.5, 1e-6);
  EXPECT_NEAR(out.joint_pd_control_target[4], -0.2618 - 1.0, 1e-6);

  TestAC unit;
  // At scale 1 the limit is 3.14, so the raw 9 is cut before it reaches the joint.
  raw[3] = 9.0f;
  unit.actor = constant_actor(121, raw);
  unit.actor_sizes = {121, 1, 32, 32};
  ASSERT_EQ(unit.run(t.measurement(), out), FunctionResult::SUCCESS);
  ASSERT_EQ(unit.run(t.measurement(), out), FunctionResult::SUCCESS);
  EXPECT_EQ(unit.nn_actor_output_raw[3], 9.0f);
  EXPECT_EQ(unit.nn_actor_output[3], 3.14f);
  // The clipped action is fed back as the last action, not the raw 9, so the network sees what was
  // really applied.
  EXPECT_EQ(unit.nn_actor_input_action[3], 3.14f);  // the next call's last action
  EXPECT_NEAR(out.joint_pd_control_target[3], 0.5236 + 3.14, 1e-6);
}

//---- engine: failures ----

TEST(AlgorithmQV1RLAC, BadInputChangesNothingAndSendsNothing) {
  TestAC model;
  model.actor = constant_actor(121, std::vector<float>(32, 0.0f));
  model.actor_sizes = {121, 1, 32, 32};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* label;
    std::function<void(Tick&)> spoil;
  };
  // One fault per case: lengths that do not match the joint count, a missing starting output, and
  // values that are not finite. The height sample is checked although this profile's observation
  // has no heights.
  const Case cases[] = {
      {"short positions", [](Tick& t) { t.q.pop_back(); }},
      {"long velocities", [](Tick& t) { t.dq.push_back(0.0); }},
      {"no initial output", [](Tick& t) { t.init.clear(); }},
      {"NaN command", [nan](Tick& t) { t.commands[0] = nan; }},
      {"infinite joint", [](Tick& t) { t.q[7] = std::numeric_limits<double>::infinity(); }},
      {"NaN quaternion", [nan](Tick& t) { t.quat[3] = nan; }},
      {"NaN height sample",
       [nan](Tick& t) {
         t.heights = {0.0, nan};
         t.with_heights = true;
       }},
  };
  LogCapture log;
  for (const auto& c : cases) {
    Tick t(kQV1Pose);
    c.spoil(t);
    ACWalkCommand out;
    // A marker value: a failed call must leave the caller's command as it was, neither cleared nor
    // partly written.
    out.joint_pd_control_target = {42.0};
    EXPECT_EQ(model.run(t.measurement(), out), FunctionResult::FAIL) << c.label;
    EXPECT_EQ(out.joint_pd_control_target, std::vector<double>{42.0}) << c.label;
    // Input is checked before any set-up, so a bad first call does not use up the one-time
    // loading; the load counter below confirms it.
    EXPECT_EQ(model.flag_model_inited, FlagState::CLEAR) << c.label;
  }
  EXPECT_EQ(model.loads, 0);
  // Seven bad calls in quick succession give at most one line, so a fault that lasts over many
  // control ticks does not flood the log.
  EXPECT_LE(log.lines().size(), 1u);  // rate-limited
  Tick good(kQV1Pose);
  ACWalkCommand out;
  // The same model accepts the next good call, so the failures before it left nothing behind that
  // blocks it.
  EXPECT_EQ(model.run(good.measurement(), out), FunctionResult::SUCCESS);
}

TEST(AlgorithmQV1RLAC, UnknownProfileAndMissingNetworkFailTheTick) {
  LogCapture log;
  TestAC model;
  model.ac_profile = "QV1T2";
  Tick t(kQV1Pose);
  ACWalkCommand out;
  EXPECT_EQ(model.run(t.measurement(), out), FunctionResult::FAIL);
  EXPECT_EQ(log.count("Unknown ac_profile: QV1T2"), 1) << log.text();
  // The buffers were set up before the profile was looked at, so only the actor's set-up remains
  // to be done by the next call.
  EXPECT_EQ(model.flag_buffer_inited, FlagState::SET);
  EXPECT_EQ(model.flag_actor_inited, FlagState::CLEAR);  // tried again by the next call
  EXPECT_TRUE(out.joint_pd_control_target.empty());

  model.ac_profile = "QV1T1";  // no actor: the first call holds, the second cannot step
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  // The holding call has just filled the targets; they are cleared so that the check after the
  // failed step cannot pass or fail on old values.
  out.joint_pd_control_target.clear();
  EXPECT_EQ(model.run(t.measurement(), out), FunctionResult::FAIL);
  EXPECT_TRUE(out.joint_pd_control_target.empty());
}

//---- encoder engine ----

TEST(AlgorithmQV1RLACEncoder, HistoriesSlideAndTheEncoderSeesThePreviousState) {
  TestACEncoder model;
  EXPECT_EQ(model.encoder_profile, "QV1T1-blv-bho");  // a profile the class knows
  model.actor = constant_actor(121, std::vector<float>(32, 0.0f));
  model.actor_sizes = {121, 1, 32, 32};
  // Echo of: angular velocity x, projected gravity x, left hip pitch offset, its velocity.
  model.encoder = echo_mlp("encoder", 30, {4}, {0, 3, 8, 20});
  // The 30 inputs are angular velocity (0-2), gravity (3-5), twelve leg joint offsets (6-17) and
  // their velocities (18-29). The left hip pitch is leg joint 2, so it sits at 6 + 2 = 8 and 18 +
  // 2 = 20.
  model.encoder_sizes = {30, 4, 4};
  ACWalkCommand out;
  std::vector<std::array<float, 3>> gravity;
  // Twelve calls are more than the ten frames kept, so the history is seen both while it fills and
  // after it starts to drop its oldest frame.
  for (int k = 1; k <= 12; ++k) {
    Tick t(kQV1Pose);
    t.rpy = {0.1 * k, 0.0, 0.0};
    t.quat = {0.0, std::sin(0.02 * k), 0.0, std::cos(0.02 * k)};
    t.q[2] += 0.01 * k;
    t.dq[2] = -0.01 * k;
    // Kept for every call, because the encoder's gravity is compared with that of the call before;
    // the entry for call n is at index n - 1.
    gravity.push_back(nn::quat_rotate_inverse(
        {0.0f, static_cast<float>(t.quat[1]), 0.0f, static_cast<float>(t.quat[3])}, {0, 0, -1}));
    ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS) << k;
    // This call's angular velocity; gravity and joints of the previous call (of this one on
    // the first, stored by the buffer set-up).
    const int prev = k == 1 ? 1 : k - 1;
    ASSERT_EQ(out.encoder_output.size(), 4u);
    EXPECT_NEAR(out.encoder_output[0], 0.1 * k, 2e-5) << k;
    EXPECT_NEAR(out.encoder_output[1], gravity[prev - 1][0], 2e-5) << k;
    EXPECT_NEAR(out.encoder_output[2], 0.01 * prev, 2e-5) << k;
    EXPECT_NEAR(out.encoder_output[3], -0.01 * prev, 2e-5) << k;
    // The filter factors are at their defaults here, which pass the network's output through
    // unchanged.
    EXPECT_EQ(out.encoder_output, out.encoder_output_raw);
    EXPECT_EQ(
        std::vector<double>(model.encoder_output_last.begin(), model.encoder_output_last.end()),
        out.encoder_output);
    // Frame H - 1 - j holds the input of j calls ago, or zeros before the first call.
    const auto& h = model.nn_encoder_input_history_base_angular_velocity;
    ASSERT_EQ(h.size(), 30u);
    for (int frame = 0; frame < 10; ++frame) {
      // At the twelfth call, frame 9 holds call 12 and frame 0 holds call 3. At the first call
      // frame 9 alone is filled, and the others give numbers below 1 and must be zero.
      const int call = k - (9 - frame);
      EXPECT_NEAR(h[3 * frame], call >= 1 ? 0.1f * call : 0.0f, 1e-6) << k << " " << frame;
    }
  }
  // Ten frames of the twelve leg joints make 120 values, and ten frames of all 32 joints make 320.
  EXPECT_EQ(model.nn_encoder_input_history_measured_leg_joint_position.size(), 120u);
  EXPECT_EQ(model.nn_encoder_input_history_measured_joint_position.size(), 320u);
}

TEST(AlgorithmQV1RLACEncoder, UnknownProfileKeepsTheLastEstimate) {
  LogCapture log;
  TestACEncoder model;
  model.actor = constant_actor(121, std::vector<float>(32, 0.0f));
  model.actor_sizes = {121, 1, 32, 32};
  model.encoder = constant_mlp("encoder", 30, {4}, {1, 2, 3, 4});
  model.encoder_sizes = {30, 4, 4};
  Tick t(kQV1Pose);
  ACWalkCommand out;
  // One good call first, so that there is an estimate of {1, 2, 3, 4} to be kept.
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  model.encoder_profile = "QV1T1";
  t.rpy = {0.5, 0, 0};
  // Emptied so that the targets of the holding call are not taken for output of the failing one.
  out = {};
  EXPECT_EQ(model.run(t.measurement(), out), FunctionResult::FAIL);
  EXPECT_EQ(log.count("Unknown encoder_profile: QV1T1"), 1) << log.text();
  EXPECT_TRUE(out.joint_pd_control_target.empty());
  EXPECT_EQ(model.encoder_output_last, (std::vector<float>{1, 2, 3, 4}));
  // Index 27 is the x value of the newest of ten frames, 9 * 3. The histories slide before the
  // profile is examined, so a failed call still adds its frame.
  EXPECT_EQ(model.nn_encoder_input_history_base_angular_velocity[27], 0.5f);  // moved on
  EXPECT_DOUBLE_EQ(model.gait_clock_time, 0.0);  // the actor did not step
}

//---- nowhla walking and stair policies ----

class NowhlaPolicy : public ::testing::Test {
 protected:
  static const std::vector<int64_t> kHidden;

  // A checkpoint of an actor echoing `actor_picks` (20 actions) and an encoder echoing
  // `encoder_picks` (4 outputs).
  fs::path checkpoint(int actor_in, int critic_in, std::vector<int64_t> actor_picks,
                      std::vector<int64_t> encoder_picks = {0, 0, 0, 0}) {
    actor_picks.resize(20, -1);
    // The counter gives each checkpoint of a test its own file, so several models can be made
    // without overwriting one another's networks.
    const auto file = dir_.path() / ("model_" + std::to_string(files_++) + ".pt");
    // Both networks go into one file under separate entries. The encoder always takes 150 values,
    // five frames of 30; the actor and critic widths depend on the policy.
    write_checkpoint(
        file, {{"model_state_dict", actor_critic(echo_mlp("actor", actor_in, kHidden, actor_picks),
                                                 critic_in, kHidden, 20)},
               {"encoder_state_dict", echo_mlp("encoder", 150, kHidden, encoder_picks)}});
    return file;
  }

  // A call with distinct values in every observation part (k = 1, 2, ...).
  static Tick tick(int k) {
    Tick t(kNowhlaPose);
    for (int i = 0; i < 20; ++i) {
      // Joint offsets and the roll rate below grow with k, so a value read from a history tells
      // which call it came from. The other parts are the same in every call.
      t.q[i] += 0.01 * (i + 1) * k;
      t.dq[i] = -0.02 * (i + 1);
      t.init[i] += 0.03 * (i + 1);
    }
    t.vel = {0.11, 0.12, 0.13};
    t.rpy = {0.1 * k, 0.22, 0.23};
    t.xyz = {0.0, 0.0, 0.95};
    t.quat = {0.0, std::sin(0.1), 0.0, std::cos(0.1)};
    t.commands = {1.0, -0.3, 0.2};
    return t;
  }

  TempDir dir_{"velmora_nowhla"};
  int files_ = 0;
};
const std::vector<int64_t> NowhlaPolicy::kHidden{512, 256, 128};

TEST_F(NowhlaPolicy, ConstructionTablesReadNoFile) {
  // The file does not exist, yet construction succeeds: the checkpoint is read at the first run()
  // and not before.
  const AlgorithmQV1NowhlaRLWalkEncoderControlModel walk(
      {.model_file_path = dir_.path() / "absent.pt"});
  EXPECT_EQ(walk.num_of_joints, 20);
  EXPECT_EQ(walk.num_of_joints_controlled, 20);
  // These are the places of the 20 policy joints in the 32-joint order. Policy joint 13, for
  // example, is joint 19, whose default angle is 0.2 in both pose tables.
  EXPECT_EQ(
      walk.index_of_joints_real_robot,
      (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 18, 19, 20, 21, 25, 26, 27, 28}));
  EXPECT_EQ(walk.joint_default_position, kNowhlaPose);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(walk.index_of_joints_controlled[i], i);
    // These policies use PD position control, whereas the engine's own default is PD torque
    // control.
    EXPECT_EQ(walk.flag_joint_pd_position_control[i], FlagState::SET);
    EXPECT_EQ(walk.flag_joint_pd_torque_control[i], FlagState::CLEAR);
    EXPECT_EQ(walk.flag_joint_position_control[i], FlagState::CLEAR);
  }
  EXPECT_EQ(walk.ac_profile, "QV1T1-walk-pri");
  EXPECT_EQ(walk.encoder_profile, "QV1T1-history-blv-bho");
  EXPECT_EQ(walk.nn_encoder_input_history_length, 5);
  EXPECT_EQ(walk.encoder_output_last, std::vector<float>(4, 0.0f));
  EXPECT_FALSE(walk.nn_actor.has_value());

  const AlgorithmQV1NowhlaRLStairEncoderControlModel stair({.network_directory = "/opt/nets"});
  EXPECT_EQ(stair.ac_profile, "QV1T1-mh-pri");
  EXPECT_EQ(stair.nn_actor_output_scale_factor, 1.0f);
  // With no file named, the path is formed from the network directory; nothing is opened to do so.
  EXPECT_EQ(stair.model_file_path, fs::path("/opt/nets/qv1/nowhla/model_1600.pt"));
  EXPECT_EQ(stair.index_of_joints_real_robot, walk.index_of_joints_real_robot);
  // A bare file name is refused at once, unlike the absolute path to a missing file above, which
  // is accepted until the first call.
  EXPECT_THROW(AlgorithmQV1NowhlaRLWalkEncoderControlModel({.model_file_path = "model_3500.pt"}),
               ControlModelConfigError);
  EXPECT_THROW(AlgorithmQV1NowhlaRLStairEncoderControlModel({.dt = 0.0}), ControlModelConfigError);
}

// Each profile's layout value by value: the expected observation of the second call, read back
// 20 values at a time through actors that echo them.
TEST_F(NowhlaPolicy, ActorObservationLayouts) {
  const auto g = nn::quat_rotate_inverse(
      {0.0f, static_cast<float>(std::sin(0.1)), 0.0f, static_cast<float>(std::cos(0.1))},
      {0.0f, 0.0f, -1.0f});
  // Here the height offset, 0.95 - 0.9, stands fourth, before the angular velocity. The roll rate
  // is 0.2 because the second call's tick is k = 2.
  std::vector<float> walk_pri{0.11f, 0.12f, 0.13f, 0.95f - 0.9f, 0.2f,  0.22f, 0.23f,
                              g[0],  g[1],  g[2],  0.5f,         -0.3f, 0.2f};
  // The factor 2 is again the second call's k. Velocities and last action do not depend on k, so
  // the two blocks below have no such factor.
  for (int i = 0; i < 20; ++i) walk_pri.push_back(static_cast<float>(0.01 * (i + 1) * 2));
  for (int i = 0; i < 20; ++i) walk_pri.push_back(static_cast<float>(-0.02 * (i + 1)));
  for (int i = 0; i < 20; ++i) walk_pri.push_back(static_cast<float>(0.03 * (i + 1)));
  const float pi2 = static_cast<float>(2 * M_PI);
  // The period is 0.02 in this test, so one step after the start the legs are at 0.02 and 0.52.
  for (const float p : {0.02f, 0.52f}) walk_pri.push_back(std::sin(pi2 * p));
  for (const float p : {0.02f, 0.52f}) walk_pri.push_back(std::cos(pi2 * p));
  walk_pri.insert(walk_pri.end(), {0.35f, 0.35f, 1.0f});
  ASSERT_EQ(walk_pri.size(), 80u);
  auto stair = walk_pri;
  // The stair layout is the walking one with 121 more values, each the base height less 0.9 less
  // the height sample; sample 100 gives 0.05 - 0.1 = -0.05.
  for (int k = 0; k < 121; ++k) stair.push_back(0.95f - 0.9f - 0.001f * k);

  struct Case {
    const char* profile;
    // A reference, so the two expected lists above must stay alive and unchanged while the cases
    // are used.
    const std::vector<float>& expected;
    int actor_in, critic_in;
    bool is_stair;
  };
  const Case cases[] = {{"QV1T1-walk-pri", walk_pri, 80, 521, false},
                        {"QV1T1-mh-pri", stair, 201, 205, true}};
  for (const auto& c : cases) {
    const int width = static_cast<int>(c.expected.size());
    // Each pass writes a new checkpoint that echoes the next 20 values: four passes for the 80
    // values and eleven for the 201, the last of which checks a single value.
    for (int from = 0; from < width; from += 20) {
      std::vector<int64_t> picks;
      for (int k = from; k < std::min(from + 20, width); ++k) picks.push_back(k);
      ACWalkSettings settings{.dt = 0.02,
                              .model_file_path = checkpoint(c.actor_in, c.critic_in, picks)};
      std::unique_ptr<AlgorithmQV1NowhlaRLWalkEncoderControlModel> model;
      if (c.is_stair) {
        model = std::make_unique<AlgorithmQV1NowhlaRLStairEncoderControlModel>(settings);
      } else {
        model = std::make_unique<AlgorithmQV1NowhlaRLWalkEncoderControlModel>(settings);
      }
      model->ac_profile = c.profile;
      // The expected ratios of 0.35 are those of the walk preset; the model starts out on the
      // stand preset.
      model->gait_phase_ratio = &model->gait_phase_ratio_walk;
      ACWalkCommand out;
      // The first call only holds the starting pose. The observation shows in the targets from the
      // second call on.
      for (int k = 1; k <= 2; ++k) {
        auto t = tick(k);
        t.heights.resize(121);
        for (int s = 0; s < 121; ++s) t.heights[s] = 0.001 * s;
        // The samples are filled in for both policies but handed over to the stair policy alone.
        t.with_heights = c.is_stair;
        ASSERT_EQ(model->run(t.measurement(), out), FunctionResult::SUCCESS) << c.profile;
      }
      ASSERT_EQ(model->nn_actor_input.size(), c.expected.size()) << c.profile;
      for (std::size_t j = 0; j < picks.size(); ++j) {
        EXPECT_NEAR(out.joint_pd_control_target[j] - static_cast<float>(kNowhlaPose[j]),
                    c.expected[picks[j]], 2e-5)
            << c.profile << " observation value " << picks[j];
      }
    }
  }
}

// The encoder's 150 values: five frames per block, oldest first; values 0-2 the oldest frame's
// angular velocity, 12-14 the newest's, 30-41 the oldest frame's leg joint offsets.
TEST_F(NowhlaPolicy, EncoderHistoryLayout) {
  // The block of leg offsets starts at 30 because five frames of angular velocity and five of
  // gravity, 15 values each, come before it.
  const std::vector<int64_t> picks{0, 12, 30, 41};
  AlgorithmQV1NowhlaRLWalkEncoderControlModel model(
      {.dt = 0.02, .model_file_path = checkpoint(80, 521, {}, picks)});
  ACWalkCommand out;
  for (int k = 1; k <= 7; ++k) {
    // The temporary tick lives until the whole call has ended, so the views in its measurement are
    // still valid inside run().
    ASSERT_EQ(model.run(tick(k).measurement(), out), FunctionResult::SUCCESS);
  }
  ASSERT_EQ(model.nn_encoder_input.size(), 150u);
  // After call 7 the frames are calls 3 to 7; a frame's joints are those of the call before.
  ASSERT_EQ(out.encoder_output.size(), 4u);
  EXPECT_NEAR(out.encoder_output[0], 0.1 * 3, 2e-5);
  EXPECT_NEAR(out.encoder_output[1], 0.1 * 7, 2e-5);
  // The oldest frame is call 3 and carries the joints of call 2: 0.01 * 1 * 2 = 0.02 for the first
  // leg joint, and 0.01 * 12 * 2 = 0.24 for the twelfth below.
  EXPECT_NEAR(out.encoder_output[2], 0.01 * 1 * 2, 2e-5);
  EXPECT_NEAR(out.encoder_output[3], 0.01 * 12 * 2, 2e-5);
  EXPECT_EQ(out.encoder_output, out.encoder_output_raw);

  model.encoder_profile = "QV1T1-blv-bho";  // the current frame alone: 30 values
  ASSERT_EQ(model.run(tick(8).measurement(), out), FunctionResult::FAIL);  // 30 into a 150 net
  // The input was already rebuilt in the new width when the network refused it, so the profile did
  // take effect.
  EXPECT_EQ(model.nn_encoder_input.size(), 30u);
}

TEST_F(NowhlaPolicy, StairHeightOffsets) {
  AlgorithmQV1NowhlaRLStairEncoderControlModel model(
      {.dt = 0.02, .model_file_path = checkpoint(201, 205, {80, 81, 200})});
  ACWalkCommand out;
  auto t = tick(1);
  t.with_heights = true;
  t.heights.assign(121, 0.0);
  t.heights[1] = 0.1;
  // Two calls are needed: the first holds the pose, and the second takes the heights through the
  // network.
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  EXPECT_NEAR(out.joint_pd_control_target[0] - kNowhlaPose[0], 0.05, 2e-5);  // 0.95 over 0.9
  // A step 0.1 higher lowers its value by as much: 0.95 - 0.9 - 0.1 = -0.05.
  EXPECT_NEAR(out.joint_pd_control_target[1] - kNowhlaPose[1], 0.05 - 0.1, 2e-5);
  EXPECT_NEAR(out.joint_pd_control_target[2] - kNowhlaPose[2], 0.05, 2e-5);

  // Another number of samples changes nothing; a call without them reuses the last offsets.
  t.heights.resize(120);
  const auto clock = model.gait_clock_time;
  EXPECT_EQ(model.run(t.measurement(), out), FunctionResult::FAIL);
  // The call is refused before the gait clock moves, so a dropped measurement does not shift the
  // phase of the legs.
  EXPECT_EQ(model.gait_clock_time, clock);
  t.with_heights = false;
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  // The offset is still -0.05, from the last accepted samples; the refused list of 120 has not
  // replaced them.
  EXPECT_NEAR(out.joint_pd_control_target[1] - kNowhlaPose[1], 0.05 - 0.1, 2e-5);

  // Never given heights: the first call holds, the first policy step cannot form 201 values.
  AlgorithmQV1NowhlaRLStairEncoderControlModel blind(
      {.dt = 0.02, .model_file_path = checkpoint(201, 205, {})});
  auto b = tick(1);
  ASSERT_EQ(blind.run(b.measurement(), out), FunctionResult::SUCCESS);
  EXPECT_EQ(blind.run(b.measurement(), out), FunctionResult::FAIL);
}

// A checkpoint that is missing or does not fit: one warning naming the file and the shapes, no
// network, no second attempt, and every call fails with nothing sent.
TEST_F(NowhlaPolicy, CheckpointsThatDoNotLoad) {
  // Echoes nothing: these actors matter for their shapes alone.
  const std::vector<int64_t> kNoPicks(20, -1);
  const auto wide = dir_.path() / "wide.pt";
  // The actor takes 86 inputs where the walking policy expects 80. The rest of this file is there
  // so that loading gets as far as comparing shapes.
  write_checkpoint(wide,
                   {{"model_state_dict",
                     actor_critic(echo_mlp("actor", 86, kHidden, kNoPicks), 521, kHidden, 20)},
                    {"encoder_state_dict", echo_mlp("encoder", 150, kHidden, {0})}});
  const auto no_encoder = dir_.path() / "no_encoder.pt";
  write_checkpoint(no_encoder,
                   {{"model_state_dict",
                     actor_critic(echo_mlp("actor", 80, kHidden, kNoPicks), 521, kHidden, 20)}});
  const auto text = dir_.path() / "text.pt";
  std::ofstream(text) << "not a checkpoint";
  struct Case {
    fs::path file;
    std::vector<std::string> said;
  };
  const Case cases[] = {
      {dir_.path() / "absent.pt", {"no such file"}},
      {wide, {"\"actor.0.weight\" has shape [512, 86], expected [512, 80]"}},
      {no_encoder, {"no entry \"encoder_state_dict\""}},
      {text, {"not a weights-only checkpoint"}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    AlgorithmQV1NowhlaRLWalkEncoderControlModel model({.dt = 0.02, .model_file_path = c.file});
    ACWalkCommand out;
    // Three calls rather than one, so that a second attempt to load would show as a second line in
    // the log.
    for (int k = 1; k <= 3; ++k) {
      EXPECT_EQ(model.run(tick(k).measurement(), out), FunctionResult::FAIL) << c.file;
    }
    EXPECT_TRUE(out.joint_pd_control_target.empty());
    EXPECT_FALSE(model.nn_actor.has_value());
    EXPECT_FALSE(model.nn_encoder.has_value());
    // The flag is set although loading failed. It marks the attempt as made, which is why later
    // calls fail without reading the file again.
    EXPECT_EQ(model.flag_model_inited, FlagState::SET);
    ASSERT_EQ(log.lines().size(), 1u) << log.text();
    EXPECT_NE(log.text().find(c.file.string()), std::string::npos) << log.text();
    for (const auto& s : c.said) EXPECT_NE(log.text().find(s), std::string::npos) << log.text();
  }
}

TEST_F(NowhlaPolicy, ProfileErrorsAndEncoderFilter) {
  const auto file = checkpoint(80, 521, {});
  AlgorithmQV1NowhlaRLWalkEncoderControlModel model({.dt = 0.02, .model_file_path = file});
  ACWalkCommand out;
  ASSERT_EQ(model.run(tick(1).measurement(), out), FunctionResult::SUCCESS);
  // "QV1T1-walk": the 80 values and the two averages, too wide for the 80-input actor.
  model.ac_profile = "QV1T1-walk";
  EXPECT_EQ(model.run(tick(2).measurement(), out), FunctionResult::FAIL);
  ASSERT_EQ(model.nn_actor_input.size(), 86u);
  // The six extra values follow the usual 80: the average linear velocity at 80 to 82 and the
  // average angular velocity at 83 to 85.
  EXPECT_EQ(model.nn_actor_input[80], model.base_linear_velocity_avg[0]);
  EXPECT_EQ(model.nn_actor_input[85], model.base_angular_velocity_avg[2]);
  // Guards the two comparisons above, which would also hold if the averages had never been updated
  // and were still zero.
  EXPECT_NE(model.nn_actor_input[80], 0.0f);

  struct Case {
    std::unique_ptr<AlgorithmQV1NowhlaRLWalkEncoderControlModel> model;
    const char* profile;
  };
  // Each policy is given the other's profile together with a checkpoint that fits its own
  // networks, so the profile name is the only thing that can fail.
  Case cases[] = {
      {std::make_unique<AlgorithmQV1NowhlaRLWalkEncoderControlModel>(
           ACWalkSettings{.dt = 0.02, .model_file_path = file}),
       "QV1T1-mh-pri"},
      {std::make_unique<AlgorithmQV1NowhlaRLStairEncoderControlModel>(
           ACWalkSettings{.dt = 0.02, .model_file_path = checkpoint(201, 205, {})}),
       "QV1T1-walk-pri"},
  };
  for (auto& c : cases) {
    LogCapture log;
    c.model->ac_profile = c.profile;
    EXPECT_EQ(c.model->run(tick(1).measurement(), out), FunctionResult::FAIL) << c.profile;
    EXPECT_EQ(log.count(std::string("Unknown ac_profile: ") + c.profile), 1) << log.text();
  }

  model.encoder_output_last = {1.0f, 2.0f, 3.0f, 4.0f};
  const std::array<float, 4> e{5.0f, 6.0f, 7.0f, 8.0f};
  // With the default factors the filter returns the new values and ignores the last ones.
  EXPECT_EQ(model.encoder_output_filter(e), e);
  model.encoder_filter_factor_base_lin_vel_y = 0.0f;
  model.encoder_filter_factor_base_height_offset = 0.5f;
  // Each output is the factor times the new value plus the rest times the last one. Factor 0 keeps
  // the last y velocity, 2, and factor 0.5 gives 0.5 * 8 + 0.5 * 4 = 6 for the height.
  EXPECT_EQ(model.encoder_output_filter(e), (std::array<float, 4>{5.0f, 2.0f, 7.0f, 6.0f}));
  // The filter only reads the last output. Calling it does not store its result, so the same input
  // gives the same answer again.
  EXPECT_EQ(model.encoder_output_last, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
}

}  // namespace
