// The simple airtime walking policy through its real loading path, with checkpoints written by
// the tests: tables, warm-up and decimation, the observation layout value by value (actors that
// echo chosen inputs), per-joint clipping, stage restarts, load failures and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/policy_networks.hpp"
#include "support/test_networks.hpp"
#include "velmora_qvx/algorithm/qv1/simple/zd_algorithm_qv1_simple_rl_walk.hpp"

namespace {

namespace fs = std::filesystem;
namespace nn = velmora_core::nn;
using velmora_core::AlgorithmStage;
using velmora_core::FlagState;
using velmora_core::FunctionResult;
using velmora_core::WalkCommand;
using velmora_core::WalkMeasurement;
using velmora_qvx::algorithm::ControlModelConfigError;
using velmora_qvx::algorithm::qv1::simple::AirtimeWalkSettings;
using velmora_qvx::algorithm::qv1::simple::AlgorithmQV1SimpleRLAirtimeControlModel;
using velmora_test::actor_critic;
using velmora_test::constant_mlp;
using velmora_test::echo_mlp;
using velmora_test::TempDir;
using velmora_test::write_checkpoint;
using Model = AlgorithmQV1SimpleRLAirtimeControlModel;

// Ten joints, five per leg: indices 0-4 are the left leg and 5-9 the right, in the same order. The
// walker's targets are this pose plus the clipped network output, so a zero output means standing
// in this pose.
const std::vector<double> kPose{0.0, 0.0, -0.2618, 0.5236, -0.2618,
                                0.0, 0.0, -0.2618, 0.5236, -0.2618};
const std::vector<int64_t> kHidden{512, 256, 128};

// Inputs for one control call. The defaults describe a robot at rest in the default pose, upright
// (the quaternion is scalar-last) and with no command. An empty init means no initial output is
// supplied, which the model accepts; a non-empty one must have ten entries.
struct Tick {
  std::vector<double> q = kPose, dq = std::vector<double>(10, 0.0), init;
  std::array<double, 3> commands{0, 0, 0};
  std::array<double, 4> quat{0, 0, 0, 1};
  std::array<double, 3> rpy{0, 0, 0};
  WalkMeasurement measurement() const {
    return {.joint_measured_position_urdf = q,
            .joint_measured_velocity_urdf = dq,
            .init_output = init,
            .commands = commands,
            .base_measured_quat_to_world = quat,
            .base_measured_rpy_vel_to_self = rpy};
  }
};

class Airtime : public ::testing::Test {
 protected:
  // Builds an actor whose output j repeats observation value picks[j], so a test can read the
  // observation back from the joint targets. Short lists are padded with -1, which marks an output
  // that carries no observation value.
  fs::path echo(std::vector<int64_t> picks) {
    picks.resize(10, -1);
    return save(actor_critic(echo_mlp("actor", 39, kHidden, picks), 168, kHidden, 10));
  }
  fs::path constant(const std::vector<float>& values) {
    return save(actor_critic(constant_mlp("actor", 39, kHidden, values), 168, kHidden, 10));
  }
  fs::path save(const nn::StateDict& actor) {
    // The counter gives each checkpoint its own name, so a test that builds several models never
    // overwrites an earlier one's file.
    const auto file = dir_.path() / ("walk_model_" + std::to_string(files_++) + ".pt");
    write_checkpoint(file, {{"model_state_dict", actor}});
    return file;
  }
  // Recovers the clipped network output from the targets by taking the default pose off again. The
  // pose is cast to float first so that its rounding matches the model's. Call it only after a
  // successful run, since a failed one can leave the targets empty and this indexes ten entries.
  static std::vector<double> offsets(const WalkCommand& out) {
    std::vector<double> d(10);
    for (int i = 0; i < 10; ++i)
      d[i] = out.joint_pd_control_target[i] - static_cast<float>(kPose[i]);
    return d;
  }
  TempDir dir_{"velmora_airtime"};
  int files_ = 0;
};

TEST_F(Airtime, TablesAndSettings) {
  // Construction must succeed although the file does not exist, because the checkpoint is only
  // read by run().
  const Model model({.model_file_path = dir_.path() / "absent.pt"});
  const std::vector<double> kp{76.39437268410977, 57.29577951308232, 165.52114081557116,
                               165.52114081557116, 20.371832715762604};
  const std::vector<double> kd{19.098593171027442, 14.32394487827058, 41.38028520389278,
                               41.38028520389278, 5.092958178940651};
  // The gain lists hold one leg; i % 5 applies the same five values to both legs, so joint 8 is
  // checked against entry 3, the knee.
  for (int i = 0; i < 10; ++i) {
    EXPECT_NEAR(model.pd_control_kp_real_robot[i], kp[i % 5], 1e-12) << i;
    EXPECT_NEAR(model.pd_control_kd_real_robot[i], kd[i % 5], 1e-12) << i;
    EXPECT_EQ(model.flag_joint_pd_torque_control[i], FlagState::SET);
    EXPECT_EQ(model.flag_joint_position_control[i], FlagState::CLEAR);
    EXPECT_EQ(model.flag_joint_pd_position_control[i], FlagState::CLEAR);
  }
  // Index 5 is skipped, so the right leg starts at 6 on the real robot while it starts at 5 in the
  // policy's own order.
  EXPECT_EQ(model.index_of_joints_real_robot, (std::vector<int>{0, 1, 2, 3, 4, 6, 7, 8, 9, 10}));
  EXPECT_EQ(model.joint_default_position, kPose);
  // The clip bounds apply to the offset from the default pose, not to the absolute joint angle.
  EXPECT_EQ(model.nn_actor_output_clip_max[3], 1.92f + 0.2617994f);  // left knee, 2.1818
  EXPECT_NEAR(model.nn_actor_output_clip_min[0], -0.3518f, 1e-4);
  EXPECT_NEAR(model.nn_actor_output_clip_max[5], 0.3518f, 1e-4);  // right hip roll
  EXPECT_EQ(model.stage, AlgorithmStage::STAGE_INIT);
  EXPECT_FALSE(model.nn_actor.has_value());
  EXPECT_TRUE(model.model_file_path.empty());  // nothing read yet

  // Fractional decimations are cut down, not rounded: 6.67 becomes 6 and 2.5 becomes 2. That is
  // why 0.5 is refused below: it would become 0.
  for (const auto& [given, kept] :
       std::vector<std::pair<double, int>>{{6.666666666666667, 6}, {2.5, 2}, {1.0, 1}, {4.0, 4}}) {
    EXPECT_EQ(Model({.decimation = given}).decimation, kept) << given;
  }
  for (const double bad : {0.0, 0.5, -3.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(Model({.decimation = bad}), ControlModelConfigError) << bad;
  }
  EXPECT_THROW(Model({.dt = 0.0}), ControlModelConfigError);
  // A bare file name is refused at construction, whereas the missing file under the temporary
  // directory above was accepted.
  EXPECT_THROW(Model({.model_file_path = "walk_model.pt"}), ControlModelConfigError);
}

// With decimation 4: the default pose on call 1 (warm-up), policy ticks on calls 2, 6, 10, and
// calls in between return the last policy tick's targets whatever their inputs.
TEST_F(Airtime, WarmUpAndDecimation) {
  // Observation values 9 to 11 are the first three joint position offsets, so outputs 0 and 1
  // follow q[0] and q[1] directly.
  Model model({.dt = 0.005, .decimation = 4, .model_file_path = echo({9, 10, 11})});
  WalkCommand out;
  Tick t;
  t.q[0] = 0.3;  // would show in the targets if looked at
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(out.joint_pd_control_target[i], static_cast<float>(kPose[i]));
  EXPECT_EQ(model.stage, AlgorithmStage::STAGE_RUN);
  EXPECT_EQ(model.decimation_count, 0);
  EXPECT_TRUE(model.nn_actor.has_value());
  for (int call = 2; call <= 10; ++call) {
    t.q[0] = 0.01 * call;
    t.q[1] = -0.02 * call;
    ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS) << call;
    // The most recent call on which the policy ran: call 5 gives 5 - 3 = 2, call 6 gives 6 - 0 = 6
    // and call 9 gives 9 - 3 = 6. The inputs change on every call, so a target computed on a hold
    // tick would show up as a different offset.
    const int policy_call = call - (call - 2) % 4;
    EXPECT_NEAR(offsets(out)[0], 0.01 * policy_call, 2e-5) << call;
    EXPECT_NEAR(offsets(out)[1], -0.02 * policy_call, 2e-5) << call;
  }
  // The count goes up by one on each of the nine calls after warm-up and does not wrap at the
  // decimation.
  EXPECT_EQ(model.decimation_count, 9);
}

// The 39 values, read back through echo actors; each value goes to an output whose bounds hold
// it, so no clip hides it. First policy tick with no initial output: the previous action is
// minus the default pose.
TEST_F(Airtime, ObservationLayout) {
  Tick t;
  for (int i = 0; i < 10; ++i) {
    t.q[i] = kPose[i] + 0.01 * (i + 1);
    t.dq[i] = -0.02 * (i + 1);
  }
  t.commands = {1.0, -2.0, 0.3};
  t.rpy = {0.21, -0.22, 0.23};
  // A roll of 0.3 rad, written with half angles. World down seen from the tilted base is then
  // about (0, -0.296, -0.955), three distinct values that expose a swapped axis or sign.
  t.quat = {std::sin(0.15), 0.0, 0.0, std::cos(0.15)};
  const auto g = nn::quat_rotate_inverse(
      {static_cast<float>(std::sin(0.15)), 0.0f, 0.0f, static_cast<float>(std::cos(0.15))},
      {0.0f, 0.0f, -1.0f});
  // Order: base rates, gravity direction, commands, then ten each of position offsets, velocities
  // and previous action. Commands 1.0 and -2.0 arrive as 0.5 and -0.5, while 0.3 passes unchanged.
  std::vector<float> expected{0.21f, -0.22f, 0.23f, g[0], g[1], g[2], 0.5f, -0.5f, 0.3f};
  for (int i = 0; i < 10; ++i) expected.push_back(static_cast<float>(0.01 * (i + 1)));
  for (int i = 0; i < 10; ++i) expected.push_back(static_cast<float>(-0.02 * (i + 1)));
  for (int i = 0; i < 10; ++i) expected.push_back(-static_cast<float>(kPose[i]));
  ASSERT_EQ(expected.size(), 39u);

  const Model bounds;
  std::vector<int> remaining(39);
  for (int k = 0; k < 39; ++k) remaining[k] = k;
  // Each round gives every output the first remaining value that fits its bounds with a 0.01
  // margin, then checks that batch. Ten outputs cannot carry 39 values at once, so it takes at
  // least four rounds.
  while (!remaining.empty()) {
    std::vector<int64_t> picks(10, -1);
    for (int j = 0; j < 10; ++j) {
      for (auto it = remaining.begin(); it != remaining.end(); ++it) {
        const float v = expected[*it];
        if (v > bounds.nn_actor_output_clip_min[j] + 0.01f &&
            v < bounds.nn_actor_output_clip_max[j] - 0.01f) {
          picks[j] = *it;
          // Erasing invalidates the iterator, so the break has to follow at once; it also limits
          // each output to one value.
          remaining.erase(it);
          break;
        }
      }
    }
    // Guarantees that the loop ends: a round that places nothing would otherwise repeat forever
    // with the same remaining values.
    ASSERT_NE(picks, std::vector<int64_t>(10, -1)) << "a value no output can carry";
    // A fresh model per round keeps the checked tick the first policy tick. A reused one would
    // hold the last round's outputs as its previous action instead of minus the default pose.
    Model model({.model_file_path = echo(picks)});
    WalkCommand out;
    // The first call only warms up and returns the default pose; the second runs the policy.
    ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
    ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
    for (int j = 0; j < 10; ++j) {
      if (picks[j] < 0) continue;
      EXPECT_NEAR(offsets(out)[j], expected[picks[j]], 2e-5) << "observation value " << picks[j];
    }
  }
}

TEST_F(Airtime, ClipsEachJointToItsBounds) {
  std::vector<float> raw(10, 0.0f);
  raw[3] = 3.0f;   // left knee, above 2.1818
  raw[0] = -3.0f;  // left hip roll, below -0.3518
  raw[7] = 0.5f;   // right hip pitch, inside
  Model model({.model_file_path = constant(raw)});
  WalkCommand out;
  Tick t;
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  // Default 0.5236 plus the upper bound 2.1818 gives 2.7054, not 0.5236 + 3.0.
  EXPECT_NEAR(out.joint_pd_control_target[3], 2.7054, 1e-4);
  EXPECT_NEAR(out.joint_pd_control_target[0], -0.3518, 1e-4);
  EXPECT_NEAR(out.joint_pd_control_target[7], -0.2618 + 0.5, 1e-6);
  EXPECT_NEAR(out.joint_pd_control_target[1], 0.0, 1e-7);
  // The unclipped output is kept beside the clipped one, so the raw 3.0 stays readable after
  // clipping.
  EXPECT_EQ(model.nn_actor_output_raw[3], 3.0f);
  EXPECT_EQ(model.nn_actor_output[3], model.nn_actor_output_clip_max[3]);
}

// STAGE_START: the next call holds the default pose and restarts the count; the previous action
// of the next policy tick is zeros. STAGE_INIT: seeded again from the initial output.
TEST_F(Airtime, StageRestarts) {
  std::vector<int64_t> picks;
  // Each output repeats its own joint's previous action, so whatever seeds that action appears
  // unchanged in the targets.
  for (int k = 29; k < 39; ++k) picks.push_back(k);  // the previous action
  Model model({.decimation = 3, .model_file_path = echo(picks)});
  WalkCommand out;
  Tick t;
  t.init = kPose;
  // Only joint 2 differs from the default pose, so a previous action seeded from init is 0.1 there
  // and zero elsewhere.
  t.init[2] += 0.1;
  for (int call = 1; call <= 4; ++call)
    ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  EXPECT_NEAR(offsets(out)[2], 0.1, 2e-5);  // call 2 seeded it; call 4 holds call 2's targets

  model.stage = AlgorithmStage::STAGE_START;
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(out.joint_pd_control_target[i], static_cast<float>(kPose[i]));
  EXPECT_EQ(model.decimation_count, 0);
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  // init is still passed in with its 0.1 on joint 2, so a zero offset shows that this restart
  // neither seeds from it nor keeps the old action.
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(offsets(out)[i], 0.0, 2e-5) << i;

  model.stage = AlgorithmStage::STAGE_INIT;
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  EXPECT_NEAR(offsets(out)[2], 0.1, 2e-5);
}

// A missing or misfitting checkpoint fails every call (logged at most once a second, naming the
// file and the shapes) and is read again by the next call; once it is there, the first call holds
// the default pose.
TEST_F(Airtime, CheckpointsThatDoNotLoadAreTriedAgain) {
  const auto file = dir_.path() / "walk_model.pt";
  velmora_test::LogCapture log("INFO", "%v");
  Model model({.model_file_path = file});
  WalkCommand out;
  Tick t;
  for (int call = 0; call < 3; ++call)
    EXPECT_EQ(model.run(t.measurement(), out), FunctionResult::FAIL);
  EXPECT_TRUE(out.joint_pd_control_target.empty());
  // The failed calls have moved past STAGE_INIT but stay in warm-up, which is where the next call
  // tries the file again.
  EXPECT_EQ(model.stage, AlgorithmStage::STAGE_WARM_UP);
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_NE(log.text().find(file.string() + ": no such file"), std::string::npos) << log.text();

  // An actor with 40 inputs instead of 39: the file reads as a checkpoint, but its first weight
  // does not fit the network.
  write_checkpoint(
      file, {{"model_state_dict",
              actor_critic(constant_mlp("actor", 40, kHidden, std::vector<float>(10, 0.0f)), 168,
                           kHidden, 10)}});
  // A second model meets the misfitting file, so the first one has only seen a missing file when
  // the good checkpoint arrives.
  Model wide({.model_file_path = file});
  velmora_test::LogCapture wide_log("INFO", "%v");
  EXPECT_EQ(wide.run(t.measurement(), out), FunctionResult::FAIL);
  EXPECT_NE(wide_log.text().find("\"actor.0.weight\" has shape [512, 40], expected [512, 39]"),
            std::string::npos)
      << wide_log.text();
  EXPECT_FALSE(wide.nn_actor.has_value());

  // Replaces the 40-input file under the path the first model was given. That same object must
  // recover without being rebuilt or having its stage reset.
  fs::copy_file(constant(std::vector<float>(10, 0.0f)), file, fs::copy_options::overwrite_existing);
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(out.joint_pd_control_target[i], static_cast<float>(kPose[i]));
  EXPECT_EQ(model.stage, AlgorithmStage::STAGE_RUN);
}

TEST_F(Airtime, BadInputChangesNothing) {
  Model model({.decimation = 2, .model_file_path = constant(std::vector<float>(10, 0.1f))});
  WalkCommand out;
  Tick good;
  ASSERT_EQ(model.run(good.measurement(), out), FunctionResult::SUCCESS);
  // With decimation 2 this is the policy tick, leaving the count at 1, so the next valid call is a
  // hold tick. The bad inputs below are therefore refused even when the policy would not have used
  // them.
  ASSERT_EQ(model.run(good.measurement(), out), FunctionResult::SUCCESS);
  const auto held = out.joint_pd_control_target;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<std::pair<const char*, Tick>> cases;
  for (int k = 0; k < 6; ++k) cases.emplace_back("", Tick{});
  cases[0] = {"short positions", Tick{}};
  cases[0].second.q.pop_back();
  cases[1] = {"long velocities", Tick{}};
  cases[1].second.dq.push_back(0.0);
  cases[2] = {"nine initial outputs", Tick{}};
  cases[2].second.init.assign(9, 0.0);
  cases[3] = {"NaN command", Tick{}};
  cases[3].second.commands[1] = nan;
  cases[4] = {"infinite rate", Tick{}};
  cases[4].second.rpy[2] = std::numeric_limits<double>::infinity();
  cases[5] = {"NaN joint", Tick{}};
  cases[5].second.q[4] = nan;
  for (const auto& [label, t] : cases) {
    // A fresh output per case shows that a failed call writes no targets.
    WalkCommand bad_out;
    EXPECT_EQ(model.run(t.measurement(), bad_out), FunctionResult::FAIL) << label;
    EXPECT_TRUE(bad_out.joint_pd_control_target.empty()) << label;
    // This is the check that catches a failed call advancing the count: the actor is constant, so
    // an extra policy tick would give the same targets as a hold.
    EXPECT_EQ(model.decimation_count, 1) << label;
  }
  ASSERT_EQ(model.run(good.measurement(), out), FunctionResult::SUCCESS);  // the hold tick
  EXPECT_EQ(out.joint_pd_control_target, held);
}

}  // namespace
