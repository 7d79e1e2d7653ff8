// The nohla walking policies (QV1 with encoder, QV2 without) through their real loading path,
// with TorchScript networks written by the tests: construction and its errors, warm-up and
// decimation, the observation layout value by value, the encoder window, clipping and scaling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/test_networks.hpp"
#include "velmora_qvx/algorithm/qv1/nohla/zd_algorithm_qv1_nohla_rl_walk.hpp"
#include "velmora_qvx/algorithm/qv2/nohla/zd_algorithm_qv2_nohla_rl_walk_cpg.hpp"

namespace {

namespace fs = std::filesystem;
using velmora_core::AlgorithmStage;
using velmora_core::FlagState;
using velmora_core::FunctionResult;
using velmora_core::WalkCommand;
using velmora_core::WalkMeasurement;
using velmora_qvx::algorithm::ControlModelConfigError;
using velmora_qvx::algorithm::NetworkLoadError;
using velmora_qvx::algorithm::NohlaRLWalker;
using velmora_qvx::algorithm::NohlaWalkSettings;
using QV1Walker = velmora_qvx::algorithm::qv1::nohla::AlgorithmQV1NohlaRLWalkControlModel;
using QV2Walker = velmora_qvx::algorithm::qv2::nohla::AlgorithmQV1NohlaRLWalkCPGControlModel;
using velmora_test::constant_network;
// Message-only lines at INFO and above unless told otherwise.
struct LogCapture : velmora_test::LogCapture {
  explicit LogCapture(const char* level = "INFO") : velmora_test::LogCapture(level, "%v") {}
};
using velmora_test::save_network;
using velmora_test::TempDir;
using velmora_test::window_network;

const std::vector<double> kQV1Default{0.0,     0.0,    -0.5236, 1.0472, -0.5236, 0.0, 0.0, 0.0,
                                      -0.5236, 1.0472, -0.5236, 0.0,    0.0,     0.0, 0.0, 0.0,
                                      0.3,     0.0,    -0.3,    0.0,    -0.3,    0.0, -0.3};

// One tick's arguments, owning the arrays the measurement views.
struct Tick {
  std::vector<double> q, dq, init;
  std::array<double, 3> commands{0, 0, 0};
  std::array<double, 3> xyz{0, 0, 0};
  std::array<double, 4> quat{0, 0, 0, 1};
  std::array<double, 3> vel{0, 0, 0};
  std::array<double, 3> rpy{0, 0, 0};

  explicit Tick(const std::vector<double>& pose) : q(pose), dq(pose.size(), 0.0), init(pose) {}
  WalkMeasurement measurement() const {
    return {.joint_measured_position_urdf = q,
            .joint_measured_velocity_urdf = dq,
            .init_output = init,
            .commands = commands,
            .base_measured_xyz_to_world = xyz,
            .base_measured_quat_to_world = quat,
            .base_measured_xyz_vel_to_self = vel,
            .base_measured_rpy_vel_to_self = rpy};
  }
};

std::vector<double> targets(NohlaRLWalker& walker, const Tick& tick) {
  WalkCommand out;
  EXPECT_EQ(walker.run(tick.measurement(), out), FunctionResult::SUCCESS);
  return out.joint_pd_control_target;
}

class Walker : public ::testing::Test {
 public:
  TempDir dir{"velmora_walker"};
  double now = 1000.0;

  fs::path qv1_actor() const { return dir.path() / "qv1" / "nohla" / "actor.pt"; }
  fs::path qv1_encoder() const { return dir.path() / "qv1" / "nohla" / "encoder.pt"; }
  fs::path qv2_actor() const { return dir.path() / "qv2" / "nohla" / "actor.pt"; }

  void qv1_networks(const std::string& actor, const std::string& encoder) {
    save_network(qv1_actor(), actor);
    save_network(qv1_encoder(), encoder);
  }

  NohlaWalkSettings settings(double dt = 0.01, double warmup = 0.0) {
    return {.dt = dt, .warmup_period = warmup, .network_directory = dir.path(), .clock = [this] {
              return now;
            }};
  }

  // A QV1 walker past its warm-up: the next call is its first policy tick.
  std::unique_ptr<QV1Walker> running_qv1(const std::string& actor, const std::string& encoder,
                                         double dt = 0.01) {
    qv1_networks(actor, encoder);
    auto walker = std::make_unique<QV1Walker>(settings(dt));
    targets(*walker, Tick(kQV1Default));
    EXPECT_EQ(walker->stage, AlgorithmStage::STAGE_RUN);
    return walker;
  }
  std::unique_ptr<QV2Walker> running_qv2(const std::string& actor) {
    save_network(qv2_actor(), actor);
    auto walker = std::make_unique<QV2Walker>(settings());
    targets(*walker, Tick(qv2_default()));
    return walker;
  }
  static std::vector<double> qv2_default() {
    std::vector<double> d(kQV1Default.begin(), kQV1Default.begin() + 12);
    d.insert(d.end(), {0.0, 0.0, 0.3, 0.0, -0.3, 0.0, -0.3, 0.0, -0.3});
    return d;
  }
  LogCapture quiet{"CRITICAL"};
};

//---- construction ---------------------------------------------------------------------------

// The decimation follows the period when none is given, truncated, so the policy runs at about
// 100 Hz; the policy period sets the gait clock, the averaging weights and the filter.
TEST_F(Walker, DecimationAndPolicyPeriodFollowTheControlPeriod) {
  qv1_networks(constant_network(23, 0.0), constant_network(4, 0.0));
  struct Row {
    double dt;
    std::optional<double> decimation;
    int expected;
  };
  const Row rows[] = {{0.01, {}, 1},    {0.005, {}, 2},  {0.0025, {}, 4}, {0.002, {}, 5},
                      {0.001, {}, 10},  {0.003, {}, 3},  {0.004, {}, 2},  {0.006, {}, 1},
                      {0.0025, 0.0, 4}, {0.001, 2.9, 2}, {0.05, 1.0, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dt);
    auto s = settings(row.dt);
    s.decimation = row.decimation;
    QV1Walker walker(s);
    EXPECT_EQ(walker.decimation, row.expected);
    EXPECT_DOUBLE_EQ(walker.gait_clock_dt, row.dt * row.expected);
    const double g = row.dt * row.expected / 0.7;
    EXPECT_FLOAT_EQ(walker.base_linear_velocity_avg_factor[0], static_cast<float>(2 * g));
    EXPECT_FLOAT_EQ(walker.base_linear_velocity_avg_factor[1], static_cast<float>(g));
    EXPECT_EQ(walker.base_linear_velocity_avg_factor[2], 0.0f);
    EXPECT_FLOAT_EQ(walker.base_angular_velocity_avg_factor[2], static_cast<float>(g));
  }
  QV1Walker defaults(settings());
  EXPECT_NEAR(defaults.filter_for_dof_vel_gamma, 0.66856, 1e-5);
  EXPECT_NEAR(defaults.base_linear_velocity_avg_factor[0], 0.0285714, 1e-7);
  EXPECT_EQ(defaults.stage, AlgorithmStage::STAGE_INIT);
  EXPECT_EQ(defaults.base_quat_to_world, (std::array<float, 4>{0, 0, 0, 0}));
  EXPECT_EQ(defaults.flag_joint_pd_torque_control, std::vector<FlagState>(23, FlagState::SET));
  EXPECT_EQ(defaults.flag_joint_position_control, std::vector<FlagState>(23, FlagState::CLEAR));
  EXPECT_EQ(defaults.nn_actor_input.size(), 321u);
  EXPECT_EQ(defaults.nn_encoder_input.size(), 3600u);
}

// Settings that cannot work are configuration errors for the caller, with a logged reason;
// the process goes on.
TEST_F(Walker, UnworkableSettingsAreConfigurationErrors) {
  qv1_networks(constant_network(23, 0.0), constant_network(4, 0.0));
  LogCapture errors("ERROR");
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Row {
    const char* name;
    double dt;
    std::optional<double> decimation;
    const char* text;
  };
  const Row rows[] = {
      {"period above 0.01 s", 0.02, {}, "Decimation factor must be greater than 1!!!"},
      {"decimation 0.5", 0.01, 0.5, "Decimation factor must be greater than 1!!!"},
      {"decimation -3", 0.01, -3.0, "Decimation factor must be greater than 1!!!"},
      {"decimation NaN", 0.01, nan, "Decimation factor must be greater than 1!!!"},
      {"period 0", 0.0, {}, "dt must be a positive, finite period"},
      {"period 0 with decimation", 0.0, 2.0, "dt must be a positive, finite period"},
      {"negative period", -0.01, {}, "dt must be a positive, finite period"},
      {"NaN period", nan, {}, "dt must be a positive, finite period"},
      {"infinite period",
       std::numeric_limits<double>::infinity(),
       {},
       "dt must be a positive, finite period"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    errors.clear();
    auto s = settings(row.dt);
    s.decimation = row.decimation;
    try {
      QV1Walker walker(s);
      ADD_FAILURE() << "constructed";
    } catch (const ControlModelConfigError& e) {
      EXPECT_NE(std::string(e.what()).find(row.text), std::string::npos) << e.what();
    }
    ASSERT_EQ(errors.lines().size(), 1u);
  }
  auto relative = settings();
  relative.actor_model_file_path = "actor.pt";
  EXPECT_THROW(QV1Walker{relative}, ControlModelConfigError);
}

// A missing, broken or ill-shaped network fails construction with an error naming the file
// and the shapes; nothing is left to fail in a later tick.
TEST_F(Walker, NetworksThatDoNotFitFailConstruction) {
  struct Row {
    const char* name;
    std::function<void(Walker&)> prepare;
    bool qv2;
    const char* file;
    const char* text;
  };
  const Row rows[] = {
      {"no actor", [](Walker& w) { save_network(w.qv1_encoder(), constant_network(4, 0)); }, false,
       "actor.pt", "no such file"},
      {"no encoder", [](Walker& w) { save_network(w.qv1_actor(), constant_network(23, 0)); }, false,
       "encoder.pt", "no such file"},
      {"actor of 20 outputs",
       [](Walker& w) { w.qv1_networks(window_network(0, 20), constant_network(4, 0)); }, false,
       "actor.pt", "expected a network from (1, 321) to (1, 23) Float, got (1, 20) Float"},
      {"encoder of 3 outputs",
       [](Walker& w) { w.qv1_networks(constant_network(23, 0), window_network(0, 3)); }, false,
       "encoder.pt", "expected a network from (1, 3600) to (1, 4) Float, got (1, 3) Float"},
      {"actor taking 300 values",
       [](Walker& w) {
         w.qv1_networks("    return torch.mm(x, torch.zeros([300, 23]))\n", constant_network(4, 0));
       },
       false, "actor.pt", "but a (1, 321) row fails"},
      {"broken actor file",
       [](Walker& w) {
         save_network(w.qv1_encoder(), constant_network(4, 0));
         std::ofstream(w.qv1_actor(), std::ios::binary) << "not a TorchScript archive";
       },
       false, "actor.pt", "Load actor model error"},
      {"QV2 actor of 23 outputs",
       [](Walker& w) { save_network(w.qv2_actor(), constant_network(23, 0)); }, true, "actor.pt",
       "expected a network from (1, 295) to (1, 21) Float, got (1, 23) Float"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir.path() / "qv1");
    fs::remove_all(dir.path() / "qv2");
    row.prepare(*this);
    try {
      if (row.qv2) {
        QV2Walker walker(settings());
      } else {
        QV1Walker walker(settings());
      }
      ADD_FAILURE() << "constructed";
    } catch (const NetworkLoadError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(row.file), std::string::npos) << text;
      EXPECT_NE(text.find(row.text), std::string::npos) << text;
      EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    }
  }
}

// Files come from the configured directory, the VELMORA_QVX_NETWORKS_DIR setting, or explicit
// paths; the QV2 copy needs no encoder file.
TEST_F(Walker, NetworkFilesComeFromTheConfiguredPlaces) {
  save_network(qv2_actor(), constant_network(21, 0.0));
  QV2Walker qv2(settings());
  EXPECT_EQ(qv2.actor_model_file_path, qv2_actor());
  EXPECT_TRUE(qv2.nn_encoder_input.empty());
  EXPECT_EQ(qv2.flag_use_encoder, FlagState::CLEAR);

  TempDir elsewhere("velmora_walker_env");
  save_network(elsewhere.path() / "qv1" / "nohla" / "actor.pt", constant_network(23, 0.0));
  save_network(elsewhere.path() / "qv1" / "nohla" / "encoder.pt", constant_network(4, 0.0));
  ::setenv("VELMORA_QVX_NETWORKS_DIR", elsewhere.path().c_str(), 1);
  auto s = settings();
  s.network_directory.reset();
  QV1Walker from_env(s);
  ::unsetenv("VELMORA_QVX_NETWORKS_DIR");
  EXPECT_EQ(from_env.actor_model_file_path, elsewhere.path() / "qv1" / "nohla" / "actor.pt");

  s.actor_model_file_path = elsewhere.path() / "qv1" / "nohla" / "actor.pt";
  s.encoder_model_file_path = elsewhere.path() / "qv1" / "nohla" / "encoder.pt";
  s.network_directory = dir.path() / "empty";
  QV1Walker explicit_paths(s);
  EXPECT_EQ(explicit_paths.encoder_model_file_path, *s.encoder_model_file_path);
}

//---- warm-up and decimation -----------------------------------------------------------------

// The warm-up returns the default pose until warmup_period seconds of the clock have passed
// since its first tick, ends on the first tick past that and logs its line once.
TEST_F(Walker, WarmUpHoldsTheDefaultPoseForItsPeriod) {
  qv1_networks(constant_network(23, 1.0), constant_network(4, 0.0));
  QV1Walker walker(settings(0.0025, 1.0));
  LogCapture log;
  Tick tick(std::vector<double>(23, 0.2));
  for (double t : {0.0, 0.4, 0.999}) {
    now = 1000.0 + t;
    EXPECT_EQ(targets(walker, tick),
              std::vector<double>(walker.joint_default_position_tensor.begin(),
                                  walker.joint_default_position_tensor.end()));
    EXPECT_EQ(walker.stage, AlgorithmStage::STAGE_WARM_UP);
  }
  now = 1001.0;
  targets(walker, tick);
  EXPECT_EQ(walker.stage, AlgorithmStage::STAGE_RUN);
  EXPECT_EQ(walker.decimation_count, 0);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"Warmup done. Running algorithm..."});
  const auto first = targets(walker, tick);
  for (int i = 0; i < 23; ++i) {
    EXPECT_FLOAT_EQ(static_cast<float>(first[i]), static_cast<float>(kQV1Default[i]) + 0.5f) << i;
  }
}

// With decimation 4 the policy runs on calls 1, 5, 9 ... after the warm-up; the calls between
// return the held targets exactly; the counter counts every call.
TEST_F(Walker, DecimationHoldsTargetsBetweenPolicyTicks) {
  // The targets show the measured joint offsets, so each policy tick gives new ones.
  auto walker = running_qv1(window_network(12, 23), constant_network(4, 0.0), 0.0025);
  ASSERT_EQ(walker->decimation, 4);
  std::vector<double> held;
  for (int call = 1; call <= 12; ++call) {
    Tick tick(kQV1Default);
    for (auto& q : tick.q) q += 0.01 * call;
    const auto out = targets(*walker, tick);
    if (call % 4 == 1) {
      EXPECT_NE(out, held) << call;
      EXPECT_NEAR(out[0], kQV1Default[0] + 0.5 * 0.01 * call, 1e-6) << call;
      held = out;
    } else {
      EXPECT_EQ(out, held) << call;
    }
    EXPECT_EQ(walker->decimation_count, call);
  }
}

// An owner that writes STAGE_START re-enters the warm-up without re-timing it and without
// seeding the previous action again; STAGE_INIT seeds it from init_output again.
TEST_F(Walker, OwnerWrittenStagesReenterTheWarmUp) {
  auto walker = running_qv1(window_network(58, 23), constant_network(4, 0.0));
  Tick tick(kQV1Default);
  for (auto& v : tick.init) v += 0.1;  // seed 0.2 per joint
  EXPECT_NEAR(targets(*walker, tick)[0], kQV1Default[0] + 0.1, 1e-6);
  LogCapture log;
  walker->stage = AlgorithmStage::STAGE_START;
  targets(*walker, tick);
  EXPECT_EQ(walker->stage, AlgorithmStage::STAGE_RUN);
  EXPECT_EQ(log.lines().size(), 1u);
  // The warm-up zeroed the previous action and nothing seeds it again.
  EXPECT_NEAR(targets(*walker, tick)[0], kQV1Default[0], 1e-6);
  walker->stage = AlgorithmStage::STAGE_INIT;
  targets(*walker, tick);
  EXPECT_NEAR(targets(*walker, tick)[0], kQV1Default[0] + 0.1, 1e-6);
}

//---- the observation ------------------------------------------------------------------------

// First policy tick, upright and at rest, zero command, initial output = default pose: gravity
// straight down (-1 on z), the one moving joint's rate scaled, the gait clock's opening sines,
// cosines and ratio, seen both in the observation buffer and through a network that passes the
// gait part to the targets.
TEST_F(Walker, FirstPolicyTickObservationHasTheReferenceValues) {
  auto walker = running_qv1(window_network(81, 23), constant_network(4, 0.0));
  Tick tick(kQV1Default);
  tick.dq.assign(23, 0.0);
  tick.dq[3] = 2.0;
  const auto out = targets(*walker, tick);
  const auto& o = walker->nn_actor_input;
  ASSERT_EQ(o.size(), 321u);
  for (int i : {0, 1, 2, 3, 4, 5, 9, 10, 11, 87, 88, 89, 90}) EXPECT_EQ(o[i], 0.0f) << i;
  EXPECT_EQ(o[6], 0.0f);
  EXPECT_EQ(o[7], 0.0f);
  EXPECT_EQ(o[8], -1.0f);
  for (int i = 12; i < 35; ++i) EXPECT_EQ(o[i], 0.0f) << i;
  for (int i = 35; i < 58; ++i) {
    EXPECT_NEAR(o[i], i == 38 ? 2.0 * 0.66856 * 0.05 : 0.0, 1e-6) << i;
  }
  for (int i = 58; i < 81; ++i) EXPECT_EQ(o[i], 0.0f) << i;
  const std::vector<float> gait{0.809017f, -0.809017f, -0.587785f, 0.587785f, 0.35f, 0.35f};
  for (int k = 0; k < 6; ++k) {
    EXPECT_NEAR(o[81 + k], gait[k], 1e-6) << 81 + k;
    EXPECT_NEAR((out[k] - kQV1Default[k]) / 0.5, gait[k], 1e-6) << "through the network " << k;
  }
  for (int i = 91; i < 321; ++i) EXPECT_EQ(o[i], 0.0f) << i;
}

// The QV2 copy's first policy tick: the same parts, moved by its 21-joint blocks, and no
// estimate: the caller's zero base position reaches the actor as a height of 0 m.
TEST_F(Walker, QV2FirstPolicyTickObservationHasTheReferenceValues) {
  auto walker = running_qv2(window_network(75, 21));
  const auto out = targets(*walker, Tick(qv2_default()));
  const auto& o = walker->nn_actor_input;
  for (int i : {0, 1, 2, 3, 4, 5, 9, 10, 11, 82, 83, 84}) EXPECT_EQ(o[i], 0.0f) << i;
  EXPECT_EQ(o[8], -1.0f);
  for (int i = 12; i < 75; ++i) EXPECT_EQ(o[i], 0.0f) << i;
  const std::vector<float> gait{0.809017f, -0.809017f, -0.587785f, 0.587785f, 0.35f, 0.35f};
  const auto defaults = qv2_default();
  for (int k = 0; k < 6; ++k) {
    EXPECT_NEAR(o[75 + k], gait[k], 1e-6) << 75 + k;
    EXPECT_NEAR((out[k] - defaults[k]) / 0.5, gait[k], 1e-6) << "through the network " << k;
  }
  EXPECT_NEAR(o[81], -4.25f, 1e-6);
  for (int i = 85; i < 295; ++i) EXPECT_EQ(o[i], 0.0f) << i;
}

// The gait clock advances one policy period per policy tick; the phase is taken before it
// advances and wraps per channel.
TEST_F(Walker, GaitPhasesAdvanceAndWrap) {
  auto walker = running_qv1(constant_network(23, 0.0), constant_network(4, 0.0));
  const Tick tick(kQV1Default);
  const std::pair<int, std::array<float, 2>> expected[] = {
      {1, {0.35f, 0.85f}}, {2, {0.3642857f, 0.8642857f}}, {12, {0.5071429f, 0.0071429f}}};
  int done = 0;
  for (const auto& [tick_number, phase] : expected) {
    while (done < tick_number) {
      targets(*walker, tick);
      ++done;
    }
    EXPECT_NEAR(walker->gait_phase[0], phase[0], 1e-6) << tick_number;
    EXPECT_NEAR(walker->gait_phase[1], phase[1], 1e-6) << tick_number;
  }
}

// The command dead band and clip, as the observation shows them (x 2.0, 2.0, 0.25).
TEST_F(Walker, CommandsPassTheDeadBandThenTheClip) {
  auto walker = running_qv2(constant_network(21, 0.0));
  struct Row {
    std::array<double, 3> given;
    std::array<float, 3> expected;
  };
  const Row rows[] = {
      {{0.01, 0.05, 0.3}, {0.0f, 0.0f, 0.3f}},      // small and slow planar: standing, turning
      {{0.08, 0.08, 0.015}, {0.08f, 0.08f, 0.0f}},  // planar 0.113 passes, yaw in the band
      {{0.07, 0.07, 0.5}, {0.0f, 0.0f, 0.5f}},      // planar 0.099 does not pass
      {{1.2, 0.0, -0.8}, {0.5f, 0.0f, -0.5f}},      // passes the band, then clipped
      {{1.0, -2.0, 0.3}, {0.5f, -0.5f, 0.3f}},
  };
  for (const auto& row : rows) {
    Tick tick(qv2_default());
    tick.commands = row.given;
    targets(*walker, tick);
    for (int k = 0; k < 3; ++k) {
      EXPECT_FLOAT_EQ(walker->commands[k], row.expected[k]) << row.given[k];
      const float scale = k < 2 ? 2.0f : 0.25f;
      EXPECT_FLOAT_EQ(walker->nn_actor_input[9 + k], row.expected[k] * scale);
    }
  }
}

// Without encoder the caller's base state reaches the observation: height offset clipped and
// scaled, gravity seen from a pitched base, and the running averages of velocity and yaw rate.
TEST_F(Walker, CallerBaseStateReachesTheObservationWithoutEncoder) {
  auto walker = running_qv2(constant_network(21, 0.0));
  const auto& o = walker->nn_actor_input;
  ASSERT_EQ(o.size(), 295u);
  for (const auto& [height, value] :
       std::vector<std::pair<double, float>>{{1.2, 1.75f}, {2.0, 5.0f}, {0.0, -4.25f}}) {
    Tick tick(qv2_default());
    tick.xyz = {0.3, -0.2, height};
    targets(*walker, tick);
    EXPECT_NEAR(o[81], value, 1e-5) << height;
  }
  Tick pitched(qv2_default());
  pitched.quat = {0.0, 0.7071068, 0.0, 0.7071068};
  targets(*walker, pitched);
  EXPECT_NEAR(o[6], 1.0f, 1e-6);
  EXPECT_NEAR(o[7], 0.0f, 1e-6);
  EXPECT_NEAR(o[8], 0.0f, 1e-6);

  auto fresh = running_qv2(constant_network(21, 0.0));
  Tick moving(qv2_default());
  moving.vel = {1.0, 1.0, 1.0};
  moving.rpy = {1.0, 1.0, 1.0};
  targets(*fresh, moving);
  EXPECT_NEAR(fresh->base_linear_velocity_avg[0], 0.0285714, 1e-6);
  EXPECT_NEAR(fresh->base_linear_velocity_avg[1], 0.0142857, 1e-6);
  EXPECT_EQ(fresh->base_linear_velocity_avg[2], 0.0f);
  EXPECT_EQ(fresh->base_angular_velocity_avg[0], 0.0f);
  EXPECT_EQ(fresh->base_angular_velocity_avg[1], 0.0f);
  EXPECT_NEAR(fresh->base_angular_velocity_avg[2], 0.0142857, 1e-6);
  EXPECT_NEAR(fresh->nn_actor_input[82], 0.0571429, 1e-6);
  for (int i = 1; i < 35; ++i) targets(*fresh, moving);
  EXPECT_NEAR(fresh->base_linear_velocity_avg[0], 0.637, 1e-3);
}

// The five-tick histories: a tick's joint values enter after the network has run, oldest first,
// and leave after five more ticks.
TEST_F(Walker, JointHistoriesKeepTheFivePreviousTicks) {
  auto walker = running_qv2(constant_network(21, 0.0));
  const auto& o = walker->nn_actor_input;
  Tick first(qv2_default());
  for (int i = 0; i < 21; ++i) {
    first.q[i] += 0.01 * (i + 1);
    first.dq[i] = 0.1 * (i + 1);
  }
  targets(*walker, first);
  const auto offsets = walker->measured_joint_position_offset;
  const auto rates = walker->measured_joint_velocity;
  for (int i = 85; i < 295; ++i) EXPECT_EQ(o[i], 0.0f) << "history of the first tick " << i;
  const Tick rest(qv2_default());
  targets(*walker, rest);
  for (int i = 0; i < 84; ++i) {
    EXPECT_EQ(o[85 + i], 0.0f);
    EXPECT_EQ(o[190 + i], 0.0f);
  }
  for (int i = 0; i < 21; ++i) {
    EXPECT_FLOAT_EQ(o[169 + i], offsets[i]);
    EXPECT_FLOAT_EQ(o[274 + i], rates[i] * 0.05f);
    EXPECT_NEAR(offsets[i], 0.01 * (i + 1), 1e-6);
  }
  for (int t = 0; t < 4; ++t) targets(*walker, rest);
  EXPECT_FLOAT_EQ(o[85], offsets[0]) << "five ticks later the first tick is the oldest";
  targets(*walker, rest);
  EXPECT_NEAR(o[85], 0.0f, 1e-7) << "and then it has left";
}

// The network output is clipped to +-100 and scaled by 0.5 around the default pose; the first
// previous action is seeded from init_output (or from zeros when it is absent).
TEST_F(Walker, ActionsAreClippedScaledAndSeeded) {
  for (const auto& [raw, offset] :
       std::vector<std::pair<double, double>>{{150.0, 50.0}, {-250.0, -50.0}, {-3.0, -1.5}}) {
    auto walker = running_qv2(constant_network(21, raw));
    const auto out = targets(*walker, Tick(qv2_default()));
    EXPECT_FLOAT_EQ(walker->nn_actor_output_raw[3], static_cast<float>(raw));
    EXPECT_NEAR(out[3], qv2_default()[3] + offset, 1e-5) << raw;
  }
  auto seeded = running_qv2(window_network(54, 21));
  Tick tick(qv2_default());
  tick.init.clear();
  targets(*seeded, tick);
  EXPECT_NEAR(seeded->nn_actor_input[54 + 3], -2.0944, 1e-5) << "knee seeded from zero output";
  EXPECT_NEAR(seeded->nn_actor_input[54 + 0], 0.0, 1e-7);
}

//---- the encoder ----------------------------------------------------------------------------

// The window takes one 72-value frame per policy tick, oldest first; the estimate replaces the
// base velocity and height the actor sees, whatever the caller passed.
TEST_F(Walker, EncoderWindowAndEstimateReachTheActor) {
  auto walker =
      running_qv1(constant_network(23, 4.0),
                  "    return x[:, 0:4] * 0.0 + torch.tensor([[0.4, 0.0, 0.0, -0.25]])\n");
  const auto& w = walker->nn_encoder_input;
  Tick tick(kQV1Default);
  tick.q[0] += 0.2;
  tick.dq[1] = 1.0;
  tick.vel = {3.0, 3.0, 3.0};
  tick.xyz = {0.0, 0.0, 2.0};
  targets(*walker, tick);
  for (int i = 0; i < 3528; ++i) ASSERT_EQ(w[i], 0.0f) << i;
  EXPECT_NEAR(w[3528], 0.2f, 1e-6);
  EXPECT_NEAR(w[3551 + 1], 0.66856 * 0.05, 1e-6);
  for (int i = 3574; i < 3597; ++i) EXPECT_EQ(w[i], 0.0f) << "seeded action " << i;
  EXPECT_EQ(w[3599], -1.0f);
  const auto& o = walker->nn_actor_input;
  EXPECT_NEAR(o[0], 0.4f, 1e-6);
  EXPECT_EQ(o[1], 0.0f);
  EXPECT_NEAR(o[87], -0.25f, 1e-5);

  targets(*walker, tick);
  EXPECT_NEAR(w[3456], 0.2f, 1e-6) << "the first frame moved back one frame";
  for (int i = 3574; i < 3597; ++i) EXPECT_EQ(w[i], 4.0f) << "the first tick's action " << i;
}

// An encoder height beyond the clip reaches the actor clipped; with the encoder switched off
// the window stays and the caller's base state is used.
TEST_F(Walker, EncoderHeightIsClippedAndTheEncoderCanBeSwitchedOff) {
  auto walker = running_qv1(constant_network(23, 0.0),
                            "    return x[:, 0:4] * 0.0 + torch.tensor([[0.0, 0.0, 0.0, 6.0]])\n");
  Tick tick(kQV1Default);
  targets(*walker, tick);
  EXPECT_NEAR(walker->nn_actor_input[87], 5.0f, 1e-6);
  walker->flag_use_encoder = FlagState::CLEAR;
  const auto window = walker->nn_encoder_input;
  tick.xyz = {0.0, 0.0, 1.2};
  tick.vel = {0.25, 0.0, 0.0};
  targets(*walker, tick);
  EXPECT_EQ(walker->nn_encoder_input, window);
  EXPECT_NEAR(walker->nn_actor_input[87], 1.75f, 1e-5);
  EXPECT_NEAR(walker->nn_actor_input[0], 0.5f, 1e-6);
}

//---- errors on the tick ---------------------------------------------------------------------

// A wrong length, or a network whose pass fails on a real observation, fails that call with a
// logged reason and no target; the loop goes on.
TEST_F(Walker, TickErrorsFailTheCallWithoutTargets) {
  // Fits at load (zero row) but returns 5 values once the observation is not zero.
  auto walker = running_qv1(
      "    if float(x.abs().sum()) > 0.0:\n        return x[:, 0:5]\n    return x[:, 0:23]\n",
      constant_network(4, 0.0));
  LogCapture errors("ERROR");
  WalkCommand out;
  Tick bad(kQV1Default);
  bad.dq.pop_back();
  EXPECT_EQ(walker->run(bad.measurement(), out), FunctionResult::FAIL);
  EXPECT_TRUE(out.joint_pd_control_target.empty());
  EXPECT_EQ(walker->decimation_count, 0);
  Tick tick(kQV1Default);
  tick.q[0] += 0.1;
  EXPECT_EQ(walker->run(tick.measurement(), out), FunctionResult::FAIL);
  EXPECT_TRUE(out.joint_pd_control_target.empty());
  const auto lines = errors.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("actor network pass failed"), std::string::npos) << lines[1];
}

}  // namespace
