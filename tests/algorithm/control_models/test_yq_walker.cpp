// The yq walking policy through its real loading path, with TorchScript actors written by the
// tests: tables, decimation, the gait phase, the frame layout (an actor that echoes a window of
// its input), the growing history, clipping and scaling, load failures and bad input.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/test_networks.hpp"
#include "velmora_qvx/algorithm/qv1/yq/zd_algorithm_qv1_yq_rl_walk.hpp"

namespace {

namespace fs = std::filesystem;
using velmora_core::FunctionResult;
using velmora_core::WalkCommand;
using velmora_qvx::algorithm::ControlModelConfigError;
using velmora_qvx::algorithm::qv1::yq::AlgorithmQV1YQRLWalkControlModel;
using velmora_qvx::algorithm::qv1::yq::YQWalkMeasurement;
using velmora_test::save_network;
using velmora_test::TempDir;
using Model = AlgorithmQV1YQRLWalkControlModel;

const std::vector<double> kPose{0.0,     0.0,    -0.2618, 0.5236, -0.03, 0.0, 0.0, 0.0,
                                -0.2618, 0.5236, -0.03,   0.0,    0.0,   0.0, 0.0, 0.0,
                                0.2,     0.0,    -0.3,    0.0,    -0.2,  0.0, -0.3};
const std::vector<int> kControlled{0,  1,  2,  3,  4,  6,  7,  8,  9,  10, 12,
                                   13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

struct Tick {
  std::vector<double> q = kPose, dq = std::vector<double>(23, 0.0), init;
  std::array<double, 3> commands{0, 0, 0}, rpy{0, 0, 0}, ang{0, 0, 0};
  YQWalkMeasurement measurement() const {
    return {.joint_measured_position_urdf = q,
            .joint_measured_velocity_urdf = dq,
            .init_output = init,
            .commands = commands,
            .base_rpy = rpy,
            .base_ang_vel = ang};
  }
};

class YQ : public ::testing::Test {
 protected:
  fs::path actor(const std::string& body) {
    const auto file = dir_.path() / ("actor_" + std::to_string(files_++) + ".pt");
    save_network(file, body);
    return file;
  }
  // Returns per action the given values whatever the input width.
  fs::path constant(const std::vector<double>& values) {
    std::string list;
    for (const double v : values) list += (list.empty() ? "" : ", ") + std::to_string(v);
    return actor("    return x[:, 0:21] * 0.0 + torch.tensor([[" + list + "]])\n");
  }
  // The offset of each controlled joint's target from the default pose, over the 0.5 scale:
  // the action the actor returned (within +-10).
  static std::vector<double> actions(const WalkCommand& out) {
    std::vector<double> a;
    for (const int j : kControlled) a.push_back((out.joint_pd_control_target[j] - kPose[j]) / 0.5);
    return a;
  }
  TempDir dir_{"velmora_yq"};
  int files_ = 0;
};

TEST_F(YQ, TablesAndSettings) {
  const Model model({.actor_model_file_path = dir_.path() / "absent.pt"});
  EXPECT_EQ(model.num_of_joints, 23);
  EXPECT_EQ(model.index_of_joints_real_robot,
            (std::vector<int>{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                              12, 13, 14, 18, 19, 20, 21, 25, 26, 27, 28}));
  EXPECT_EQ(model.index_of_joints_controlled, kControlled);
  EXPECT_EQ(model.joint_default_position, kPose);
  EXPECT_EQ(model.pd_control_kp_real_robot[0], 251.625);
  EXPECT_EQ(model.pd_control_kp_real_robot[4], 10.9805);
  EXPECT_EQ(model.pd_control_kd_real_robot[12], 10.0833);
  EXPECT_EQ(model.pd_control_kd_real_robot[22], 3.1);
  EXPECT_TRUE(model.flag_joint_position_control.empty());  // the yq walker has no flags
  EXPECT_EQ(std::string(model.device), "cpu");
  EXPECT_FALSE(model.actor_loaded());
  for (const auto& [given, kept] :
       std::vector<std::pair<double, int>>{{3.0, 3}, {2.5, 2}, {1.0, 1}}) {
    EXPECT_EQ(Model({.decimation = given}).decimation, kept);
  }
  for (const double bad : {0.0, 0.9, -1.0, std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(Model({.decimation = bad}), ControlModelConfigError) << bad;
  }
  EXPECT_THROW(Model({.dt = 0.0}), ControlModelConfigError);
  EXPECT_THROW(Model({.actor_model_file_path = "yq_rl_walk.pt"}), ControlModelConfigError);
}

// The phase: tick count x dt / 0.64 s, in [0, 1), as the sine and cosine the actor sees.
TEST_F(YQ, GaitPhaseAndFrameLayout) {
  Model model({.actor_model_file_path = actor("    return x[:, 0:21]\n")});
  const std::vector<std::pair<long long, double>> phases{
      {0, 0.0}, {8, 0.25}, {16, 0.5}, {32, 0.0}, {40, 0.25}, {32 * 3600 * 50 + 8, 0.25}};
  for (const auto& [step, phase] : phases) {
    model.global_timestep = step;
    EXPECT_NEAR(model._get_phase(), phase, 1e-9) << step;
    EXPECT_GE(model._get_phase(), 0.0);
    EXPECT_LT(model._get_phase(), 1.0);
  }

  // The frame through echo actors over the windows [a, a + 21).
  Tick t;
  for (int j = 0; j < 23; ++j) {
    t.q[j] = kPose[j] + 0.01 * (j + 1);
    t.dq[j] = 0.1 * (j + 1);
  }
  t.commands = {0.4, -0.2, 0.8};
  t.ang = {0.4, 0.8, -1.2};
  t.rpy = {0.05, -0.07, 1.5};
  std::vector<double> frame{
      1.0 /* sin at 0.25 */, 0.0, 0.2, -0.1, 0.2, 0.1, 0.2, -0.3, 0.05, -0.07};
  for (int j = 0; j < 23; ++j) frame.push_back(0.01 * (j + 1));
  for (int j = 0; j < 23; ++j) frame.push_back(0.1 * (j + 1) * 0.05);
  for (int k = 0; k < 21; ++k) frame.push_back(0.0);  // no previous action yet
  frame.insert(frame.end(), 7, 0.0);                  // the zeros after the frame
  for (int a = 0; a < 77; a += 21) {
    Model echo({.actor_model_file_path = actor("    return x[:, " + std::to_string(a) + ":" +
                                               std::to_string(a + 21) + "]\n")});
    echo.global_timestep = 8;
    WalkCommand out;
    ASSERT_EQ(echo.run(t.measurement(), out), FunctionResult::SUCCESS);
    const auto got = actions(out);
    for (int k = 0; k < 21; ++k) {
      EXPECT_NEAR(got[k], frame[a + k], 1e-5) << "frame value " << a + k;
    }
    EXPECT_EQ(out.joint_pd_control_target[5], 0.0);  // the ankle rolls stay at their default
    EXPECT_EQ(out.joint_pd_control_target[11], 0.0);
  }
}

// The actor's row grows by one frame per policy tick up to ten earlier frames (128, 205, ...,
// 898), then keeps 898 with the oldest frame gone; decimation 3 makes calls 1, 4, 7 ... policy
// ticks and the calls between return the last targets.
TEST_F(YQ, HistoryGrowsAndDecimationHolds) {
  // The action shows the width of the row the actor was given.
  Model model(
      {.decimation = 3,
       .actor_model_file_path = actor("    return x[:, 0:21] * 0.0 + x.size(1) * 0.001\n")});
  WalkCommand out;
  Tick t;
  for (int call = 1; call <= 3 * 12; ++call) {
    t.dq[0] = call;  // a per-call mark in the frame (velocity x 0.05 at frame offset 33)
    ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS) << call;
    const int policy_ticks = (call + 2) / 3;
    const int width = 128 + 77 * std::min(policy_ticks - 1, 10);
    EXPECT_NEAR(actions(out)[0], width * 0.001, 1e-5) << call;
    EXPECT_EQ(model.global_timestep, policy_ticks) << call;
    EXPECT_EQ(model.decimation_count, call);
    if (call % 3 == 1) {
      ASSERT_EQ(model.obs_buf().size(), static_cast<std::size_t>(width));
      // The oldest held frame: the first policy tick's, until it drops out at the twelfth.
      if (policy_ticks >= 2) {
        const int oldest_call = policy_ticks <= 11 ? 1 : 1 + 3 * (policy_ticks - 11);
        EXPECT_NEAR(model.obs_buf()[128 + 33], oldest_call * 0.05, 1e-6) << call;
        EXPECT_NEAR(model.obs_buf()[width - 77 + 33], (call - 3) * 0.05, 1e-6) << call;
      }
    }
  }
  EXPECT_EQ(model.history_frames(), 10);
}

TEST_F(YQ, ClipsScalesAndKeepsTheRawAction) {
  std::vector<double> raw(21, 0.0);
  raw[2] = 30.0;  // left hip pitch, beyond the clip
  raw[5] = -0.4;  // right hip roll (model joint 6)
  raw[20] = -12.0;
  Model model({.actor_model_file_path = constant(raw)});
  WalkCommand out;
  Tick t;
  t.init.assign(23, 9.0);  // not used
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  EXPECT_NEAR(out.joint_pd_control_target[2], 4.7382, 1e-9);
  EXPECT_NEAR(out.joint_pd_control_target[6], -0.2, 1e-7);
  EXPECT_NEAR(out.joint_pd_control_target[22], -0.3 - 5.0, 1e-9);
  EXPECT_EQ(out.joint_pd_control_target[5], 0.0);
  EXPECT_EQ(out.joint_pd_control_target[11], 0.0);
  EXPECT_EQ(out.joint_pd_control_target[0], 0.0);
  EXPECT_EQ(model.last_action[2], 30.0);  // unclipped, unscaled
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  EXPECT_EQ(model.obs_buf()[56 + 2], 30.0f);  // the next frame's previous action

  // The yaw and the initial output change nothing.
  Model other({.actor_model_file_path = constant(raw)});
  Tick u = t;
  u.init.clear();
  u.rpy[2] = 2.0;
  WalkCommand out2;
  ASSERT_EQ(other.run(u.measurement(), out2), FunctionResult::SUCCESS);
  ASSERT_EQ(other.run(u.measurement(), out2), FunctionResult::SUCCESS);
  EXPECT_TRUE(std::equal(model.obs_buf().begin(), model.obs_buf().end(), other.obs_buf().begin()));
}

// An actor that cannot be loaded: every call fails with nothing sent and tries again; the reason
// is logged once. A fixed-width actor fails once the history makes the row wider.
TEST_F(YQ, ActorsThatDoNotLoadOrDoNotFit) {
  velmora_test::LogCapture log("INFO", "%v");
  Model model({.network_directory = dir_.path()});
  WalkCommand out;
  Tick t;
  fs::create_directories(dir_.path() / "qv1" / "yq");
  const auto installed = dir_.path() / "qv1" / "yq" / "yq_rl_walk.pt";
  for (int call = 0; call < 3; ++call)
    EXPECT_EQ(model.run(t.measurement(), out), FunctionResult::FAIL);
  EXPECT_TRUE(out.joint_pd_control_target.empty());
  EXPECT_EQ(model.decimation_count, 0);
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_NE(log.text().find("Load actor model error: " + installed.string() + ": no such file"),
            std::string::npos)
      << log.text();
  std::ofstream(installed) << "not a TorchScript archive";
  EXPECT_EQ(model.run(t.measurement(), out), FunctionResult::FAIL);
  EXPECT_EQ(log.lines().size(), 2u) << log.text();  // a new reason
  fs::copy_file(constant(std::vector<double>(21, 0.0)), installed,
                fs::copy_options::overwrite_existing);
  ASSERT_EQ(model.run(t.measurement(), out), FunctionResult::SUCCESS);
  EXPECT_TRUE(model.actor_loaded());

  // A row of exactly 128 values: the first policy tick passes, the second (205) cannot.
  Model fixed({.actor_model_file_path = actor("    return x.view(1, 128)[:, 0:21] * 0.0\n")});
  ASSERT_EQ(fixed.run(t.measurement(), out), FunctionResult::SUCCESS);
  EXPECT_EQ(fixed.run(t.measurement(), out), FunctionResult::FAIL);
  EXPECT_EQ(fixed.global_timestep, 1);
}

TEST_F(YQ, BadInputChangesNothing) {
  Model model({.decimation = 2, .actor_model_file_path = constant(std::vector<double>(21, 0.1))});
  WalkCommand out;
  Tick good;
  ASSERT_EQ(model.run(good.measurement(), out), FunctionResult::SUCCESS);
  const auto held = out.joint_pd_control_target;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<Tick> bad(5);
  bad[0].q.pop_back();
  bad[1].dq.push_back(0.0);
  bad[2].commands[2] = nan;
  bad[3].rpy[0] = std::numeric_limits<double>::infinity();
  bad[4].ang[1] = nan;
  for (std::size_t i = 0; i < bad.size(); ++i) {
    WalkCommand bad_out;
    EXPECT_EQ(model.run(bad[i].measurement(), bad_out), FunctionResult::FAIL) << i;
    EXPECT_TRUE(bad_out.joint_pd_control_target.empty()) << i;
    EXPECT_EQ(model.decimation_count, 1) << i;
    EXPECT_EQ(model.history_frames(), 1) << i;
  }
  ASSERT_EQ(model.run(good.measurement(), out), FunctionResult::SUCCESS);  // the hold tick
  EXPECT_EQ(out.joint_pd_control_target, held);
}

}  // namespace
