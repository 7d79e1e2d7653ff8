// The CPG-stack walkers, all six variants through the real loading path with TorchScript
// networks written here: construction constants, the observation frame and its stack, warm-up,
// decimation and gait steps, the dead band, the stand hold and the speed gate, clipping, and
// the refusals (missing or misfit networks, impossible settings, non-finite inputs).
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/test_networks.hpp"
#include "velmora_qvx/algorithm/cpg_stack_variants.hpp"
#include "velmora_qvx/algorithm/nohla_rl_walker.hpp"
#include "velmora_qvx/algorithm/qv1/lower_limb/zd_algorithm_qv1_lower_limb_rl_walk_cpg_stack.hpp"
#include "velmora_qvx/algorithm/qv1/lower_limb/zd_algorithm_qv1_lower_limb_rl_walk_cpg_stack_1.hpp"
#include "velmora_qvx/algorithm/qv1/lower_limb/zd_algorithm_qv1_lower_limb_rl_walk_cpg_stack_2.hpp"
#include "velmora_qvx/algorithm/qv1/lower_limb/zd_algorithm_qv1_lower_limb_rl_walk_cpg_stack_3.hpp"
#include "velmora_qvx/algorithm/qv1/simple/zd_algorithm_qv1_simple_rl_walk_cpg_stack.hpp"
#include "velmora_qvx/algorithm/qv1/simple/zd_algorithm_qv1_simple_rl_walk_cpg_stack_dic.hpp"

namespace velmora_qvx::algorithm {
namespace {

using velmora_core::AlgorithmStage;
using velmora_core::FlagState;
using velmora_core::FunctionResult;
using velmora_core::WalkCommand;
using velmora_core::WalkMeasurement;
namespace fs = std::filesystem;

// Holds the variant's address, not a copy, because tests identify a variant by comparing
// addresses, as the kd factor check does.
struct Row {
  const CpgStackVariant* variant;
  const char* name;
};

std::string row_name(const testing::TestParamInfo<Row>& info) { return info.param.name; }

// Only addresses are taken here, so the list does not depend on the variants being initialised
// before it.
const std::vector<Row> kRows{
    {&kLowerLimbCpgStack, "LowerLimb"}, {&kLowerLimbCpgStack1, "Copy1"},
    {&kLowerLimbCpgStack2, "Copy2"},    {&kLowerLimbCpgStack3, "Copy3"},
    {&kSimpleCpgStack, "Simple"},       {&kSimpleCpgStackDic, "SimpleDic"}};

// A walker of the row's variant whose actor is `body`, in a directory of its own.
class Rig {
 public:
  // The network is saved before the walker is built, at the path formed from the variant's
  // directory and file name. An empty body saves nothing, which gives the missing-file case. The
  // network directory in the settings is always replaced by the rig's own, while a clock passed in
  // by the test is kept.
  Rig(const CpgStackVariant& v, const std::string& body, CpgStackWalkSettings s = {}) : variant(v) {
    const int n = static_cast<int>(v.robot_joints.size());
    file = dir.path() / v.model_dir / v.default_model_file;
    if (!body.empty()) velmora_test::save_network(file, body);
    s.network_directory = dir.path();
    // The clock reads the rig's own field through this, so a rig must stay at one address for as
    // long as its walker lives.
    if (!s.clock) s.clock = [this] { return now; };
    walker = std::make_unique<CpgStackWalkerOf>(v, s);
    // The measured pose starts at the default pose, so the joint position part of an observation
    // is zero until a test moves a joint.
    position.assign(walker->joint_default_position.begin(), walker->joint_default_position.end());
    velocity.assign(n, 0.0);
  }
  // Commands and base velocity are given per call, while joint state, orientation and rates come
  // from the fields, which a test changes between ticks. The output is kept across calls, so after
  // a refused tick a test can still see what the previous one left there.
  FunctionResult tick(std::array<double, 3> commands = {0, 0, 0},
                      std::array<double, 3> measured_velocity = {0, 0, 0}) {
    WalkMeasurement m{.joint_measured_position_urdf = position,
                      .joint_measured_velocity_urdf = velocity,
                      .init_output = init_output,
                      .commands = commands,
                      .base_measured_quat_to_world = quat,
                      .base_measured_xyz_vel_to_self = measured_velocity,
                      .base_measured_rpy_vel_to_self = rate};
    return walker->run(m, out);
  }
  // Through the warm-up (one tick with a zero warm-up period).
  void warm() { ASSERT_EQ(tick(), FunctionResult::SUCCESS); }

  const CpgStackVariant& variant;
  // Declared before the walker and therefore destroyed after it, so the directory outlives the
  // walker that loads from it.
  velmora_test::TempDir dir{"cpg_stack"};
  fs::path file;
  // Time in seconds, moving only when a test assigns it. With a fixed value, repeated ticks all
  // happen at the same instant.
  double now = 100.0;
  std::unique_ptr<CpgStackWalker> walker;
  // init_output stays empty unless a test fills it. It holds absolute joint positions, from which
  // the walker seeds its previous action.
  std::vector<double> position, velocity, init_output;
  // Ordered x, y, z, w, so this is the identity rotation.
  std::array<double, 4> quat{0, 0, 0, 1};
  std::array<double, 3> rate{0, 0, 0};
  WalkCommand out;
};

// With a zero action the targets are the default pose, for tests that look only at commands, gait
// or stages.
std::string zeros(int n) { return velmora_test::constant_network(n, 0.0); }
int joints(const CpgStackVariant& v) { return static_cast<int>(v.robot_joints.size()); }
// The variants are told apart by joint count: twelve for the lower limb, ten for the simple ones.
bool lower_limb(const CpgStackVariant& v) { return joints(v) == 12; }

class CpgStackVariants : public ::testing::TestWithParam<Row> {};

TEST_P(CpgStackVariants, ConstructionConstants) {
  const auto& v = *GetParam().variant;
  // No network is written, so this also shows that construction succeeds without one.
  Rig rig(v, "");
  const auto& w = *rig.walker;
  const int n = joints(v);
  const bool ll = lower_limb(v);
  // 0.01 s per tick times 2 gives the 0.02 s policy period, which is also the step of the gait
  // generator checked below.
  EXPECT_EQ(w.decimation, 2);
  EXPECT_EQ(w.dt, 0.01);
  EXPECT_EQ(w.warmup_period, 1.0);
  EXPECT_EQ(w.stage, AlgorithmStage::STAGE_INIT);
  EXPECT_FALSE(w.actor_loaded());  // loaded by the first warm-up tick, not here
  // A frame is 9 + 3 * joints + 4 values: 49 for twelve joints and 43 for ten. The input is ten
  // such frames.
  EXPECT_EQ(w.num_actor_obs, ll ? 49 : 43);
  EXPECT_EQ(w.nn_actor_input_length, ll ? 490 : 430);
  EXPECT_EQ(w.nn_actor_input, std::vector<float>(ll ? 490 : 430, 0.0f));
  EXPECT_EQ(w.actor_model_file_path, rig.file);
  EXPECT_EQ(w.ac_profile, ll ? "" : "QV1T1-airtime");
  EXPECT_EQ(w.gait_generator.dt, 0.02);
  EXPECT_EQ(w.gait_generator.frequency, 1.25);
  EXPECT_EQ(w.gait_generator.foot_height_target(0, 0), 0.06f);  // the stand pattern's
  EXPECT_EQ(w.swing_feet_height_target, ll ? 0.06 : 0.1);
  // All four components are zero, not the identity rotation, because no measurement has been taken
  // yet.
  EXPECT_EQ(w.base_quat_to_world, (std::array<float, 4>{}));
  // Scales kp / 10 into kd. For the first leg joint, 229.18 gives 11.46 with 0.5 and 57.30 with
  // 2.5.
  const double kd_factor = &v == &kSimpleCpgStackDic ? 2.5 : 0.5;
  const std::vector<double> kp_leg{229.18311805232932, 171.88733853924697, 248.28171122335678,
                                   248.28171122335678, 34.37746770784939,  17.188733853924695};
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    // Taken from the robot joint rather than from i, since the ten-joint variants skip robot
    // joints 5 and 11. Their joint 5 is robot joint 6, which is position 0 of the second leg.
    const int leg_joint = v.robot_joints[i] % 6;
    EXPECT_EQ(w.index_of_joints_real_robot[i], v.robot_joints[i]);
    EXPECT_NEAR(w.pd_control_kp_real_robot[i], kp_leg[leg_joint], 1e-9);
    EXPECT_NEAR(w.pd_control_kd_real_robot[i], kp_leg[leg_joint] / 10.0 * kd_factor, 1e-9);
    EXPECT_EQ(w.flag_joint_pd_torque_control[i], FlagState::SET);
    EXPECT_EQ(w.flag_joint_position_control[i], FlagState::CLEAR);
  }
  // The lower-limb variants hold -pi / 12 at full precision and the simple ones the rounded value.
  // The whole-body pose uses the rounded value for both, so these two tables may differ in the
  // last digits.
  EXPECT_EQ(w.joint_default_position[2], ll ? -0.2617993877991494 : -0.2618);
  EXPECT_EQ(w.joint_default_position_real_robot_whole_body[2], -0.2618);
  EXPECT_EQ(w.joint_default_position_real_robot_whole_body[19], 0.2);
  EXPECT_EQ(w.joint_default_position_real_robot_whole_body[26], -0.2);
  // Bounds: limits widened by their margin once, however often the tensors are rebuilt.
  rig.walker->_init_actor();
  EXPECT_NEAR(w.nn_actor_output_clip_min[3], -0.613599, 1e-6);
  EXPECT_NEAR(w.nn_actor_output_clip_max[3], 2.443599, 1e-6);
  EXPECT_EQ(w.nn_actor_output_clip_max[0], 1.0517994092568215);
  // Index 6 of twelve joints and index 5 of ten are the same robot joint 6.
  EXPECT_NEAR(w.nn_actor_output_clip_max[ll ? 6 : 5], 0.351799, 1e-6);
}

TEST_P(CpgStackVariants, ObservationFrameAndStackAsTheActorSeesThem) {
  const auto& v = *GetParam().variant;
  const int n = joints(v);
  // Three commands, three rates and three gravity components make the 9. Then come n positions, n
  // velocities and n previous actions, and last 4 gait values.
  const int frame = 9 + 3 * n + 4;
  // Frames run from oldest to newest, so the newest starts at 441 for 49 values and at 387 for 43.
  const int newest = 9 * frame;
  // The actor answers the newest frame's previous-action slice: the targets are then the
  // seeded action's, i.e. the initial output, which proves the network reads this stack.
  Rig rig(v, velmora_test::window_network(newest + 9 + 2 * n, n), {.warmup_period = 0.0});
  rig.warm();
  // Each joint gets its own offset, so a swapped or shifted joint shows up as a wrong value. The
  // seed lies 0.02 * (i + 1) from the default pose, and that difference is what the action slice
  // must hold.
  for (int i = 0; i < n; ++i) {
    rig.position[i] += 0.01 * (i + 1);
    rig.velocity[i] = 10.0 + i;
    rig.init_output.push_back(rig.walker->joint_default_position[i] + 0.02 * (i + 1));
  }
  rig.rate = {0.1, 0.2, 0.3};
  rig.quat = {0.0, 0.7071068, 0.0, 0.7071068};  // +90 degrees about y: gravity along +x
  ASSERT_EQ(rig.tick({0.5, 0.2, 0.4}), FunctionResult::SUCCESS);
  const auto& w = *rig.walker;
  const float* f = w.nn_actor_input.data() + newest;
  const float lin = v.scale_lin_vel, ang = v.scale_ang_vel;
  const std::vector<float> command{0.5f * lin, 0.2f * lin, 0.4f * ang};
  const std::vector<float> rates{0.1f * ang, 0.2f * ang, 0.3f * ang};
  // The nine leading values come in one of two orders: command, rates, gravity, or else rates,
  // gravity, command. What follows them is laid out the same in both.
  const int c0 = v.frame_order == CpgFrameOrder::COMMAND_FIRST ? 0 : 6;
  const int r0 = v.frame_order == CpgFrameOrder::COMMAND_FIRST ? 3 : 0;
  const int g0 = v.frame_order == CpgFrameOrder::COMMAND_FIRST ? 6 : 3;
  for (int k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(f[c0 + k], command[k]) << k;
    EXPECT_FLOAT_EQ(f[r0 + k], rates[k]) << k;
  }
  // A tolerance is needed because the quaternion above is rounded to seven digits.
  EXPECT_NEAR(f[g0 + 0], 1.0f, 1e-5f);
  EXPECT_NEAR(f[g0 + 1], 0.0f, 1e-5f);
  EXPECT_NEAR(f[g0 + 2], 0.0f, 1e-5f);
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    EXPECT_NEAR(f[9 + i], 0.01 * (i + 1), 1e-6);
    EXPECT_FLOAT_EQ(f[9 + n + i], static_cast<float>(10.0 + i) * v.scale_dof_vel);
    EXPECT_NEAR(f[9 + 2 * n + i], 0.02 * (i + 1), 1e-6);  // the seeded action
    // The network echoes the seeded action and the walker adds the default pose back, which
    // returns the initial output. This holds only while the seeds, at most 0.24, stay inside the
    // clip bounds.
    EXPECT_NEAR(rig.out.joint_pd_control_target[i], rig.init_output[i], 1e-6);
  }
  // Read after the tick and compared exactly, so the generator must not advance between filling
  // the frame and the end of the tick.
  const auto gx = w.gait_generator.get_x_norm();
  const auto gy = w.gait_generator.get_y_norm();
  EXPECT_EQ(f[9 + 3 * n + 0], gx(0, 0));
  EXPECT_EQ(f[9 + 3 * n + 1], gx(0, 1));
  EXPECT_EQ(f[9 + 3 * n + 2], gy(0, 0));
  EXPECT_EQ(f[9 + 3 * n + 3], gy(0, 1));
  // Warm-up pushes no frame, so the nine older slots are still zero after the first policy tick.
  // The check is fatal to stop at the first difference instead of reporting hundreds.
  for (int c = 0; c < newest; ++c) ASSERT_EQ(w.nn_actor_input[c], 0.0f) << c;

  // Each policy tick pushes one frame; the first is dropped at the 11th.
  const std::vector<float> first(w.nn_actor_input.begin() + newest, w.nn_actor_input.end());
  rig.tick({0.5, 0.2, 0.4});  // hold (decimation 2)
  rig.tick({0.5, 0.2, 0.4});
  EXPECT_EQ(
      std::vector<float>(w.nn_actor_input.begin() + 8 * frame, w.nn_actor_input.begin() + newest),
      first);
  // Two policy ticks are done, and 16 more ticks with a decimation of 2 add eight. The first frame
  // has then moved from slot 9 down to slot 0.
  for (int k = 0; k < 2 * 8; ++k) rig.tick({0.5, 0.2, 0.4});  // 10 policy ticks in all
  EXPECT_EQ(std::vector<float>(w.nn_actor_input.begin(), w.nn_actor_input.begin() + frame), first);
  // A hold tick and then the 11th policy tick, after which slot 0 holds the second frame.
  rig.tick({0.5, 0.2, 0.4});
  rig.tick({0.5, 0.2, 0.4});
  EXPECT_NE(std::vector<float>(w.nn_actor_input.begin(), w.nn_actor_input.begin() + frame), first);
}

TEST_P(CpgStackVariants, WarmUpDecimationAndGaitSteps) {
  const auto& v = *GetParam().variant;
  const int n = joints(v);
  Rig rig(v, velmora_test::constant_network(n, 0.25));
  velmora_test::LogCapture log;
  // Warm-up: the default pose (single precision) until a second has passed on the clock.
  for (double t : {0.0, 0.5, 0.999}) {
    rig.now = 100.0 + t;
    ASSERT_EQ(rig.tick(), FunctionResult::SUCCESS);
    EXPECT_EQ(rig.walker->stage, AlgorithmStage::STAGE_WARM_UP);
    for (int i = 0; i < n; ++i) {
      // The output went through single precision, so the expected value is cast the same way;
      // comparing with the double would fail on its last digits.
      EXPECT_EQ(rig.out.joint_pd_control_target[i],
                static_cast<float>(rig.walker->joint_default_position[i]));
    }
  }
  EXPECT_TRUE(rig.walker->actor_loaded());
  // The first tick at 100.0 started the period, so exactly 1.0 s has passed, and reaching the
  // period is enough to end it.
  rig.now = 101.0;
  ASSERT_EQ(rig.tick(), FunctionResult::SUCCESS);  // ends the warm-up, still the default pose
  EXPECT_EQ(rig.walker->stage, AlgorithmStage::STAGE_RUN);
  // Comparing the whole list also shows that the earlier warm-up ticks logged nothing.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"INFO Warmup done. Running algorithm..."});

  // Policy ticks 1, 3, 5 ...; the ticks between hand back the same targets and read nothing.
  VelmoraGaitGenerator reference({.dt = 0.02, .frequency = 1.25, .device = "cpu"});
  for (int k = 1; k <= 3; ++k) {
    ASSERT_EQ(rig.tick(), FunctionResult::SUCCESS);
    const auto targets = rig.out.joint_pd_control_target;
    EXPECT_NEAR(targets[3], rig.walker->joint_default_position[3] + 0.25, 1e-6);
    rig.position[0] = 1e3;  // a hold tick does not look
    ASSERT_EQ(rig.tick({0.7, 0, 0}), FunctionResult::SUCCESS);
    EXPECT_EQ(rig.out.joint_pd_control_target, targets);
    // Put back because the next tick is a policy tick and does read the joints.
    rig.position[0] = rig.walker->joint_default_position[0];
    // The number of gait steps per policy tick is a property of the variant, so the reference has
    // to follow it. Hold ticks add none.
    for (int s = 0; s < v.gait_steps_per_policy_tick; ++s) reference.step();
  }
  EXPECT_EQ(rig.walker->gait_generator.x.values, reference.x.values);
  EXPECT_EQ(rig.walker->gait_generator.y.values, reference.y.values);
  // Counts three policy ticks and three hold ticks; warm-up ticks are not included.
  EXPECT_EQ(rig.walker->decimation_count, 6);

  // A restart through STAGE_START: the warm-up ends at once (its clock is kept), and the next
  // policy tick starts from a zero previous action, not a seeded one.
  rig.walker->stage = AlgorithmStage::STAGE_START;
  // A nonzero seed is offered on purpose: if the restart used it, the previous action checked
  // below would not be zero.
  rig.init_output.assign(n, 1.0);
  ASSERT_EQ(rig.tick(), FunctionResult::SUCCESS);
  EXPECT_EQ(rig.walker->stage, AlgorithmStage::STAGE_RUN);
  EXPECT_EQ(rig.walker->nn_actor_output, std::vector<double>(n, 0.0));
  ASSERT_EQ(rig.tick(), FunctionResult::SUCCESS);
  const int frame = 9 + 3 * n + 4;
  // First entry of the newest frame's previous-action slice, as laid out in the observation test.
  EXPECT_EQ(rig.walker->nn_actor_input[9 * frame + 9 + 2 * n], 0.0f);
}

TEST_P(CpgStackVariants, ActionsAreClippedToTheWidenedJointRanges) {
  const auto& v = *GetParam().variant;
  const int n = joints(v);
  Rig rig(v, velmora_test::constant_network(n, 3.0), {.warmup_period = 0.0});
  rig.warm();
  ASSERT_EQ(rig.tick(), FunctionResult::SUCCESS);
  const auto& w = *rig.walker;
  for (int i = 0; i < n; ++i) {
    // The raw output keeps the network's answer from before clipping, so both stages can be
    // checked.
    EXPECT_EQ(w.nn_actor_output_raw[i], 3.0f);
    // 3.0 lies above some upper bounds: joint 0 ends at about 1.05 and the knee at about 2.44.
    EXPECT_EQ(w.nn_actor_output[i], std::min(3.0, w.nn_actor_output_clip_max[i]));
    // The sum uses the single-precision default pose widened back to double. Using the
    // double-precision table instead could miss this exact match in the last digits.
    EXPECT_EQ(rig.out.joint_pd_control_target[i],
              w.nn_actor_output[i] + static_cast<double>(w.joint_default_position_tensor[i]));
  }
  EXPECT_NEAR(w.nn_actor_output[3], 2.443599, 1e-6);  // left knee
}

TEST_P(CpgStackVariants, MissingOrMisfitNetworksFailTheWarmUpAndAreTriedAgain) {
  const auto& v = *GetParam().variant;
  const int n = joints(v);
  Rig rig(v, "", {.warmup_period = 0.0});
  {
    velmora_test::LogCapture log;
    // Two ticks at the same clock time. Both try and fail, but the second error falls under the
    // log's rate limit.
    EXPECT_EQ(rig.tick(), FunctionResult::FAIL);
    EXPECT_EQ(rig.tick(), FunctionResult::FAIL);
    ASSERT_EQ(log.lines().size(), 1u);  // said once, not once per tick
    EXPECT_EQ(log.lines()[0],
              "ERROR Load actor model error: " + rig.file.string() + ": no such file");
  }
  EXPECT_EQ(rig.walker->stage, AlgorithmStage::STAGE_WARM_UP);
  // The start time stays unset after a failure, so the warm-up period counts from the first tick
  // that has a usable network, not from the first attempt.
  EXPECT_FALSE(rig.walker->warmup_start_time);
  EXPECT_TRUE(rig.out.joint_pd_control_target.empty());

  // Ten frames, 490 or 430 values, the input width the error message must name.
  const int stack = 10 * (9 + 3 * n + 4);
  // Two kinds of misfit: a tensor with two columns too few, and a tuple where a single tensor is
  // expected.
  for (const auto& [body, found] :
       {std::pair{velmora_test::constant_network(n - 2, 0.0),
                  "got (1, " + std::to_string(n - 2) + ") Float"},
        std::pair{std::string("    return (x, x)\n"), std::string("got no tensor")}}) {
    // Overwrites the same file under the same walker, so each round also shows that the load is
    // attempted again.
    velmora_test::save_network(rig.file, body);
    rig.now += 2.0;  // past the log's rate limit
    velmora_test::LogCapture log;
    EXPECT_EQ(rig.tick(), FunctionResult::FAIL);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_NE(log.lines()[0].find(
                  fmt::format("expected a network from (1, {}) to (1, {}) Float", stack, n)),
              std::string::npos)
        << log.lines()[0];
  }
  velmora_test::save_network(rig.file, zeros(n));
  // With a zero warm-up period, loading the network and ending the warm-up happen in this one
  // tick.
  EXPECT_EQ(rig.tick(), FunctionResult::SUCCESS);  // the file is there now
  EXPECT_EQ(rig.walker->stage, AlgorithmStage::STAGE_RUN);
}

TEST_P(CpgStackVariants, NonFiniteInputsAreRefusedWithoutCountingTheTick) {
  const auto& v = *GetParam().variant;
  Rig rig(v, zeros(joints(v)), {.warmup_period = 0.0});
  rig.warm();
  velmora_test::LogCapture log;
  // Covers a command and, just below, a joint measurement. Both refusals fall at the same clock
  // time, so only one line is logged.
  EXPECT_EQ(rig.tick({std::nan(""), 0, 0}), FunctionResult::FAIL);
  rig.velocity[1] = INFINITY;
  EXPECT_EQ(rig.tick(), FunctionResult::FAIL);
  EXPECT_EQ(log.lines().size(), 1u);
  // If a refused tick were counted, the next good one would become a hold tick and run no policy.
  EXPECT_EQ(rig.walker->decimation_count, 0);
  // The targets of the warm-up tick are still in the output; a refusal does not empty it.
  EXPECT_TRUE(rig.out.joint_pd_control_target.size() == static_cast<std::size_t>(joints(v)));
  rig.velocity[1] = 0.0;
  EXPECT_EQ(rig.tick(), FunctionResult::SUCCESS);
  EXPECT_EQ(rig.walker->decimation_count, 1);
}

INSTANTIATE_TEST_SUITE_P(All, CpgStackVariants, ::testing::ValuesIn(kRows), row_name);

TEST(CpgStackWalker, DecimationFromThePeriodAndRefusedSettings) {
  struct Case {
    double dt;
    std::optional<double> decimation;
    int expected;
  };
  // Without an explicit decimation, it is the 0.02 s policy period divided by dt, rounded down:
  // 0.003 gives 6.67 and so 6, and 0.0125 gives 1.6 and so 1. The 1 / 300 case has to come out as
  // 6 despite rounding in the division. An explicit 0.0 means the same as none, 2.7 is cut to 2,
  // and 5.0 is taken even though it makes the period 0.05 s.
  for (const auto& c :
       {Case{0.01, {}, 2}, Case{0.005, {}, 4}, Case{0.0025, {}, 8}, Case{0.002, {}, 10},
        Case{0.001, {}, 20}, Case{0.003, {}, 6}, Case{0.008, {}, 2}, Case{0.0125, {}, 1},
        Case{1.0 / 300.0, {}, 6}, Case{0.02, {}, 1}, Case{0.0015, {}, 13}, Case{0.01, 0.0, 2},
        Case{0.01, 2.7, 2}, Case{0.001, 20.0, 20}, Case{0.01, 5.0, 5}}) {
    SCOPED_TRACE(testing::Message() << c.dt << " " << c.decimation.value_or(-1));
    qv1::lower_limb::AlgorithmQV1LowerLimbRLCPGStackControlModel w(
        {.dt = c.dt, .decimation = c.decimation});
    EXPECT_EQ(w.decimation, c.expected);
    // The gait follows the period actually reached, not the nominal one: 0.003 * 6 is 0.018 s.
    EXPECT_DOUBLE_EQ(w.gait_generator.dt, c.dt * c.expected);
  }
  velmora_test::LogCapture log;
  // A dt of 0.025 exceeds the policy period and would round down to zero ticks. A decimation of
  // 0.5 would also be cut to zero, yet it is refused, unlike an exact 0.0. A model path must be
  // absolute.
  for (const auto& s :
       {CpgStackWalkSettings{.dt = 0.0}, CpgStackWalkSettings{.dt = -0.01},
        CpgStackWalkSettings{.dt = NAN}, CpgStackWalkSettings{.dt = 0.025},
        CpgStackWalkSettings{.decimation = 0.5}, CpgStackWalkSettings{.decimation = -3.0},
        CpgStackWalkSettings{.actor_model_file_path = "relative/actor.pt"}}) {
    EXPECT_THROW(qv1::simple::AlgorithmQV1SimpleRLCPGStackControlModel{s}, ControlModelConfigError);
  }
}

TEST(CpgStackWalker, NamedVariantsAndTheirFiles) {
  ::setenv("VELMORA_QVX_NETWORKS_DIR", "/opt/nets", 1);
  namespace ll = qv1::lower_limb;
  // The path is the environment's directory followed by the variant's own directory and file name.
  // The variable belongs to the whole process, so it is unset at the end of this test.
  EXPECT_EQ(ll::AlgorithmQV1LowerLimbRLCPGStackControlModel().actor_model_file_path,
            "/opt/nets/qv1/lower_limb/qv1_lower_limb_cpg_stack_actor.pt");
  // The numbered copies share one class name and differ by namespace, hence the long
  // qualification.
  EXPECT_EQ(ll::zd_algorithm_qv1_lower_limb_rl_walk_cpg_stack_1::
                AlgorithmQV1LowerLimbRLCPGStackControlModel()
                    .nn_obs_scale_dof_vel,
            1.0f);
  EXPECT_EQ(ll::zd_algorithm_qv1_lower_limb_rl_walk_cpg_stack_2::
                AlgorithmQV1LowerLimbRLCPGStackControlModel()
                    .actor_model_file_path,
            "/opt/nets/qv1/lower_limb/qv1_lower_limb_cpg_stack_actor_2.pt");
  EXPECT_EQ(ll::zd_algorithm_qv1_lower_limb_rl_walk_cpg_stack_3::
                AlgorithmQV1LowerLimbRLCPGStackControlModel()
                    .nn_obs_scale_dof_vel,
            0.1f);
  EXPECT_EQ(qv1::simple::AlgorithmQV1SimpleRLCPGStackControlModel().nn_obs_scale_command,
            (std::array<float, 3>{2.0f, 2.0f, 0.25f}));
  EXPECT_EQ(qv1::simple::AlgorithmQV1SimpleRLCPGStackDICControlModel().actor_model_file_path,
            "/opt/nets/qv1/simple/cpg_stack_dic_actor.pt");
  // An absolute path is used as it stands, and the environment's directory plays no part.
  EXPECT_EQ(qv1::simple::AlgorithmQV1SimpleRLCPGStackControlModel(
                {.actor_model_file_path = "/abs/actor.pt"})
                .actor_model_file_path,
            "/abs/actor.pt");
  ::unsetenv("VELMORA_QVX_NETWORKS_DIR");
  EXPECT_EQ(cpg_stack_variants().size(), 6u);
}

TEST(CpgStackWalker, DeadBandAndClippingOfTheCommand) {
  struct Case {
    std::array<double, 3> command;
    std::array<float, 3> stored;  // after the dead band and the clip
    bool walk;
  };
  // The walker walks when the planar speed or the absolute yaw rate is above 0.1, and exactly 0.1
  // still counts as rest. So {0.08, 0.08} walks, its length being 0.113, though neither part
  // passes alone. At rest all three values become zero; when walking, small ones are kept, like
  // the 0.05 beside a yaw of 0.3. Larger commands are clipped to 0.75, 0.5 and 1.0.
  for (const auto& c :
       {Case{{0.05, 0.0, 0.05}, {0, 0, 0}, false}, Case{{0.08, 0.08, 0.0}, {0.08f, 0.08f, 0}, true},
        Case{{0.05, 0.0, 0.3}, {0.05f, 0, 0.3f}, true}, Case{{0.0, 0.0, 0.1}, {0, 0, 0}, false},
        Case{{0.0, 0.0, -0.1}, {0, 0, 0}, false}, Case{{0.1, 0.0, 0.0}, {0, 0, 0}, false},
        Case{{-0.5, 0.0, 0.0}, {-0.5f, 0, 0}, true},
        Case{{2.0, -1.0, 3.0}, {0.75f, -0.5f, 1.0f}, true},
        Case{{0.3, 0.2, -0.4}, {0.3f, 0.2f, -0.4f}, true}}) {
    for (const auto* v : {&kLowerLimbCpgStack2, &kSimpleCpgStack}) {
      SCOPED_TRACE(testing::Message() << v->module << " " << c.command[0] << ", " << c.command[1]
                                      << ", " << c.command[2]);
      Rig rig(*v, zeros(joints(*v)), {.warmup_period = 0.0});
      rig.warm();
      ASSERT_EQ(rig.tick(c.command), FunctionResult::SUCCESS);
      EXPECT_EQ(rig.walker->commands, c.stored);
      // Without a hold the pattern follows this tick's command: walk contact 0.65, stand 0.5.
      EXPECT_EQ(rig.walker->gait_generator.contact_ratio(0, 0), c.walk ? 0.65f : 0.5f);
    }
  }
}

TEST(CpgStackWalker, TheLowerLimbWalkerStandsAfterTheCommandHeldStill) {
  // 0.8 s of stand-like commands summed in single precision: the 41st policy tick at 0.02 s.
  struct Case {
    double dt;
    std::optional<double> decimation;
    int first_stand_tick;
  };
  // At 0.003 the period is 0.018 s: 44 ticks reach 0.792 and the 45th reaches 0.81. At 0.004 with
  // a decimation of 4 it is 0.016 s, where 50 ticks make 0.8 on paper and the 51st is the one that
  // stands.
  for (const auto& c : {Case{0.01, {}, 41}, Case{0.003, {}, 45}, Case{0.004, 4.0, 51}}) {
    SCOPED_TRACE(c.dt);
    qv1::lower_limb::AlgorithmQV1LowerLimbRLCPGStackControlModel w(
        {.dt = c.dt, .decimation = c.decimation});
    int first = 0;
    // Each direct call counts as one policy tick. The limit of 60 lies above the expected counts,
    // so a walker that never stands leaves first at zero and fails the check.
    for (int tick = 1; tick <= 60 && first == 0; ++tick) {
      if (w._get_flags_of_stand_command({0, 0, 0})) first = tick;
    }
    EXPECT_EQ(first, c.first_stand_tick);
  }
  // A walk tick clears the hold; then 40 more stand-like ticks are needed again.
  Rig rig(kLowerLimbCpgStack, zeros(12), {.warmup_period = 0.0});
  rig.warm();
  // One policy tick and its hold tick, matching the decimation of 2, so the loops below count
  // policy ticks.
  auto policy_tick = [&](std::array<double, 3> command) {
    ASSERT_EQ(rig.tick(command), FunctionResult::SUCCESS);
    ASSERT_EQ(rig.tick(command), FunctionResult::SUCCESS);  // hold
  };
  policy_tick({0.5, 0, 0});
  EXPECT_EQ(rig.walker->gait_generator.contact_ratio(0, 0), 0.65f);
  // 30 ticks are 0.6 s, short of the 0.8 s hold.
  for (int k = 0; k < 30; ++k) policy_tick({0, 0, 0});
  EXPECT_EQ(rig.walker->gait_generator.contact_ratio(0, 0), 0.65f);  // still walking, at rest
  // Yaw alone is enough to count as walking. If the earlier 0.6 s were kept, the 40 ticks that
  // follow would pass the limit long before their end.
  policy_tick({0, 0, 0.5});
  EXPECT_EQ(rig.walker->hold_time_of_flags_of_stand_command, 0.0f);
  for (int k = 0; k < 40; ++k) policy_tick({0, 0, 0});
  EXPECT_EQ(rig.walker->gait_generator.contact_ratio(0, 0), 0.65f);
  EXPECT_FALSE(rig.walker->flags_of_stand_command);
  // The 41st rest tick after the reset turns the flag and the gait pattern together.
  policy_tick({0, 0, 0});
  EXPECT_TRUE(rig.walker->flags_of_stand_command);
  EXPECT_EQ(rig.walker->gait_generator.contact_ratio(0, 0), 0.5f);
}

TEST(CpgStackWalker, TheSimpleWalkersKeepWalkingWhileTheBaseMoves) {
  struct Case {
    std::array<double, 3> measured;
    float contact;  // 0.65 walk, 0.5 stand
  };
  for (const auto* v : {&kSimpleCpgStack, &kSimpleCpgStackDic}) {
    // The first row walks although neither component is above 0.2, so x and y are judged by their
    // combined length, 0.212. Exactly 0.2 still stands, and the vertical velocity in the last row
    // is not counted.
    for (const auto& c : {Case{{0.15, 0.15, 0.0}, 0.65f}, Case{{0.2, 0.0, 0.0}, 0.5f},
                          Case{{0.0, 0.0, 1.0}, 0.5f}}) {
      SCOPED_TRACE(testing::Message() << v->module << " " << c.measured[0]);
      Rig rig(*v, zeros(10), {.warmup_period = 0.0});
      rig.warm();
      ASSERT_EQ(rig.tick({0, 0, 0}, c.measured), FunctionResult::SUCCESS);
      EXPECT_EQ(rig.walker->gait_generator.contact_ratio(0, 0), c.contact);
      // The measured speed changes only the gait pattern; the command stays zeroed by the dead
      // band even while the pattern walks.
      EXPECT_EQ(rig.walker->commands, (std::array<float, 3>{}));  // the policy sees rest
    }
  }
  // The lower-limb walkers do not look at the base velocity.
  Rig rig(kLowerLimbCpgStack2, zeros(12), {.warmup_period = 0.0});
  rig.warm();
  rig.tick({0, 0, 0}, {1.0, 1.0, 0.0});
  EXPECT_EQ(rig.walker->gait_generator.contact_ratio(0, 0), 0.5f);
}

}  // namespace
}  // namespace velmora_qvx::algorithm
