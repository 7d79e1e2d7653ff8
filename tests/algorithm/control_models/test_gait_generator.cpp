// The gait generator: derived rates, the state after construction, the patterns, the dynamics
// (half-cycle durations, direction, offset smoothing) and the outputs, with the values the
// generator is documented with.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

#include "velmora_qvx/algorithm/gait_generator.hpp"
#include "velmora_qvx/algorithm/gait_generator_demo.hpp"

namespace velmora_qvx::algorithm {
namespace {

constexpr double kPi = std::numbers::pi;
using Ids = std::vector<std::int64_t>;

EnvIds ids(const Ids& v) { return std::span<const std::int64_t>(v); }

VelmoraGaitGenerator make(int envs = 1, double dt = 0.02, double frequency = 1.4285714285714286) {
  return VelmoraGaitGenerator(
      {.num_envs = envs, .num_feet = 2, .dt = dt, .frequency = frequency, .device = "cpu"});
}

void expect_all(const GaitBatch<float>& b, float value, const char* what) {
  for (const float v : b.values) EXPECT_EQ(v, value) << what;
}

TEST(GaitGenerator, DerivedRatesPerStep) {
  struct Case {
    double dt, phase_rate, increase, decrease;
  };
  for (const auto& c :
       {Case{0.02, 0.2, 2.653297705144422, 0.9046104802746175},
        Case{0.01, 0.1, 1.628894626777442, 0.9511101304657719}, Case{0.001, 0.01, 1.05, 0.995}}) {
    SCOPED_TRACE(c.dt);
    const auto g = make(1, c.dt);
    EXPECT_NEAR(g.phase_offset_change_rate, c.phase_rate, 1e-15);
    EXPECT_NEAR(g.amplitude_change_rate_increase, c.increase, 1e-14);
    EXPECT_NEAR(g.amplitude_change_rate_decrease, c.decrease, 1e-15);
    EXPECT_EQ(g.coupling_change_rate_increase, 4.0);
    EXPECT_EQ(g.coupling_change_rate_decrease, 2.0);
  }
}

TEST(GaitGenerator, ConstructionEndsInTheStandPatternAtPhaseZero) {
  GaitGeneratorSettings s{.num_envs = 3,
                          .phase_offset = std::vector<float>{0.0f, 3.14159f},
                          .foot_height_target = {0.2f},
                          .device = "cpu"};
  const VelmoraGaitGenerator g(s);
  for (const auto* b :
       {&g.x, &g.y, &g.cycle_r, &g.phase_offset, &g.phase_offset_target, &g.coupling_change_rate,
        &g.amplitude_change_rate, &g.contact_ratio, &g.foot_height_target}) {
    EXPECT_EQ(b->rows, 3);
    EXPECT_EQ(b->cols, 2);
  }
  expect_all(g.x, 1.0f, "x");
  expect_all(g.y, 0.0f, "y");
  expect_all(g.cycle_r, 0.001f, "cycle_r");
  expect_all(g.coupling_change_rate, 2.0f, "coupling");
  expect_all(g.amplitude_change_rate, static_cast<float>(0.9046104802746175), "amplitude");
  expect_all(g.contact_ratio, 0.5f, "contact");
  // The constructor's offsets and heights leave no trace.
  expect_all(g.phase_offset, 0.0f, "offset");
  expect_all(g.phase_offset_target, 0.0f, "offset target");
  expect_all(g.foot_height_target, 0.06f, "height");
  EXPECT_EQ(g.foot_height.rows, 0);
  EXPECT_FALSE(g.foot_contact);
  EXPECT_EQ(g.phase_offset_walk, (std::vector<float>{0.0f, -static_cast<float>(kPi)}));
  EXPECT_EQ(g.phase_offset_run, g.phase_offset_walk);
  EXPECT_EQ(g.foot_height_walk, g.foot_height_stand);
}

TEST(GaitGenerator, RefusesWhatItCannotRun) {
  EXPECT_THROW(VelmoraGaitGenerator({.num_feet = 3, .device = "cpu"}), std::invalid_argument);
  EXPECT_THROW(VelmoraGaitGenerator({.num_envs = 0, .device = "cpu"}), std::invalid_argument);
  EXPECT_THROW(VelmoraGaitGenerator({.dt = 0.0, .device = "cpu"}), std::invalid_argument);
  EXPECT_THROW(VelmoraGaitGenerator({.foot_height_target = {1, 2, 3}, .device = "cpu"}),
               std::invalid_argument);
  try {
    VelmoraGaitGenerator g({});
    FAIL() << "no GPU here";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("\"cuda:0\""), std::string::npos) << e.what();
  }
}

TEST(GaitGenerator, PatternsWriteOnlyTheAddressedRows) {
  struct Case {
    const char* name;
    void (VelmoraGaitGenerator::*pattern)(EnvIds);
    float radius, gain;
    double factor;
    float offset1, contact, height;
  };
  const float pi = static_cast<float>(kPi);
  for (const auto& c : {Case{"stand", &VelmoraGaitGenerator::set_stand_pattern, 0.001f, 2.0f,
                             0.9046104802746175, 0.0f, 0.5f, 0.06f},
                        Case{"walk", &VelmoraGaitGenerator::set_walk_pattern, 1.0f, 4.0f,
                             2.653297705144422, -pi, 0.65f, 0.06f},
                        Case{"run", &VelmoraGaitGenerator::set_run_pattern, 1.0f, 4.0f,
                             2.653297705144422, -pi, 0.45f, 0.1f}}) {
    SCOPED_TRACE(c.name);
    auto g = make(4);
    g.set_cycle_r(all_envs, 7.0f);  // marks the rows a pattern leaves alone
    const Ids rows{1, 3};
    (g.*c.pattern)(ids(rows));
    for (int e = 0; e < 4; ++e) {
      const bool addressed = e == 1 || e == 3;
      for (int f = 0; f < 2; ++f) {
        EXPECT_EQ(g.cycle_r(e, f), addressed ? c.radius : 7.0f);
        if (!addressed) continue;
        EXPECT_EQ(g.coupling_change_rate(e, f), c.gain);
        EXPECT_EQ(g.amplitude_change_rate(e, f), static_cast<float>(c.factor));
        EXPECT_EQ(g.phase_offset_target(e, f), f == 0 ? 0.0f : c.offset1);
        EXPECT_EQ(g.contact_ratio(e, f), c.contact);
        EXPECT_EQ(g.foot_height_target(e, f), c.height);
      }
    }
    const auto before = g.cycle_r.values;
    (g.*c.pattern)(ids({}));  // an empty set changes nothing
    EXPECT_EQ(g.cycle_r.values, before);
  }
  auto g = make(2);
  g.cycle_r_max = 0.8;  // patterns read the attributes every time
  g.set_walk_pattern();
  expect_all(g.cycle_r, 0.8f, "cycle_r");
}

TEST(GaitGenerator, RowSettersTakeDefaultsNumbersPerFootAndPerRowValues) {
  auto g = make(3);
  g.set_cycle_r();
  expect_all(g.cycle_r, 1.0f, "cycle_r");
  g.set_contact_ratio();
  expect_all(g.contact_ratio, 0.5f, "contact");
  g.set_phase_offset();
  expect_all(g.phase_offset_target, 0.0f, "offset");
  g.set_foot_height();
  expect_all(g.foot_height_target, 0.0f, "height");

  const Ids rows{2, 0};
  g.set_foot_height(ids(rows), std::vector<float>{0.1f, 0.2f});  // per foot
  EXPECT_EQ(g.foot_height_target.values, (std::vector<float>{0.1f, 0.2f, 0, 0, 0.1f, 0.2f}));
  g.set_foot_height(ids(rows), std::vector<float>{1, 2, 3, 4});  // row i to addressed row i
  EXPECT_EQ(g.foot_height_target.values, (std::vector<float>{3, 4, 0, 0, 1, 2}));
  g.set_phase_offset(ids({1}), 0.5f);
  EXPECT_EQ(g.phase_offset_target(1, 1), 0.5f);
  EXPECT_EQ(g.phase_offset(1, 1), 0.0f);  // the target only, until the next step

  const auto before = g.foot_height_target.values;
  EXPECT_THROW(g.set_foot_height(ids(rows), std::vector<float>{1, 2, 3}), std::invalid_argument);
  EXPECT_THROW(g.set_foot_height(ids({3}), 1.0f), std::out_of_range);
  EXPECT_THROW(g.set_walk_pattern(ids({0, -1})), std::out_of_range);
  EXPECT_EQ(g.foot_height_target.values, before);
  EXPECT_THROW(g.set_x(std::vector<float>{1.0f}), std::invalid_argument);
}

TEST(GaitGenerator, ResetPutsTheAddressedOscillatorsBackOnTheUnitCircle) {
  auto g = make(3);
  g.set_walk_pattern();
  for (int i = 0; i < 20; ++i) g.step();
  g.reset(ids({1}));
  for (int f = 0; f < 2; ++f) {
    EXPECT_EQ(g.x(1, f), 1.0f);
    EXPECT_EQ(g.y(1, f), 0.0f);
    EXPECT_NE(g.y(0, f), 0.0f);
  }
  g.reset();
  expect_all(g.x, 1.0f, "x");
  expect_all(g.y, 0.0f, "y");
  EXPECT_EQ(g.phase_offset_target(0, 1), -static_cast<float>(kPi));  // parameters stay

  g.seed(7);
  g.reset(all_envs, true);
  for (int e = 0; e < 3; ++e) {
    EXPECT_EQ(g.x(e, 0), g.x(e, 1));
    EXPECT_EQ(g.y(e, 0), g.y(e, 1));
    EXPECT_NEAR(g.x(e, 0) * g.x(e, 0) + g.y(e, 0) * g.y(e, 0), 1.0f, 1e-6f);
  }
  EXPECT_NE(g.x(0, 0), g.x(1, 0));
}

TEST(GaitGenerator, AStepMovesOnlyTheStateAndTurnsCounterClockwise) {
  auto g = make(2);
  g.set_walk_pattern();
  const auto cycle_r = g.cycle_r.values;
  const auto target = g.phase_offset_target.values;
  g.step();
  EXPECT_GT(g.y(0, 0), 0.0f);            // from (1, 0), y grows
  EXPECT_EQ(g.cycle_r.values, cycle_r);  // parameters untouched
  EXPECT_EQ(g.phase_offset_target.values, target);
  EXPECT_NEAR(g.phase_offset(0, 1), -kPi * 0.2, 1e-6);  // a fifth of the way at dt 0.02

  // The phase speed is 2 pi whatever y at contact ratio 0.5.
  GaitBatch<float> ys;
  ys.resize(2, 2);
  ys.values = {-0.5f, -0.001f, 0.0f, 0.3f};
  g.set_contact_ratio();
  for (const float v : g._gamma(ys).values) EXPECT_NEAR(v, 2 * kPi, 1e-5);

  // Offset smoothing is linear in plain numbers: 0.1 -> 6.2 goes up through pi.
  g.phase_offset_change_rate = 0.5;
  g.phase_offset.values.assign(4, 0.1f);
  g.set_phase_offset(all_envs, 6.2f);
  g._phase_change();
  EXPECT_NEAR(g.phase_offset(0, 0), 3.15f, 1e-6f);
  g.phase_offset_change_rate = 1.0;
  g._phase_change();
  EXPECT_EQ(g.phase_offset(0, 0), 6.2f);
}

TEST(GaitGenerator, HalfCyclesOfAnUncoupledFootFollowTheContactRatio) {
  // One foot on the unit circle at f = 1.25 with the coupling off: the y > 0 half lasts
  // (1 - c) / f, the y < 0 half c / f. A small step stands in for continuous time.
  struct Case {
    const char* name;
    void (VelmoraGaitGenerator::*pattern)(EnvIds);
    double swing, stance;
  };
  for (const auto& c : {Case{"walk", &VelmoraGaitGenerator::set_walk_pattern, 0.28, 0.52},
                        Case{"run", &VelmoraGaitGenerator::set_run_pattern, 0.44, 0.36}}) {
    SCOPED_TRACE(c.name);
    constexpr double dt = 1e-5;
    auto g = make(1, dt, 1.25);
    (g.*c.pattern)(all_envs);
    g.set_coupling_change_rate(all_envs, 0.0f);
    std::vector<double> crossings;  // times where y changes sign
    float last = g.y(0, 0);
    for (int i = 1; i <= static_cast<int>(2.5 / dt); ++i) {
      g.step();
      const float now = g.y(0, 0);
      if ((last > 0.0f) != (now > 0.0f)) crossings.push_back(i * dt);
      last = now;
    }
    ASSERT_GE(crossings.size(), 4u);
    // Started at y = 0 going up: crossings[0] is the first step, then down, then up again.
    EXPECT_NEAR(crossings[1] - crossings[0], c.swing, 2e-3);
    EXPECT_NEAR(crossings[2] - crossings[1], c.stance, 2e-3);
  }
}

TEST(GaitGenerator, WalkSettlesTheFeetHalfACycleApartAndStandShrinksThem) {
  auto g = make(1, 0.02, 1.25);
  g.set_walk_pattern();
  for (int i = 0; i < 500; ++i) g.step();
  // The feet turn at different speeds in swing and stance, so their distance breathes around
  // half a cycle; over one cycle (40 steps of 0.02 s) it averages to pi.
  double apart = 0.0;
  for (int i = 0; i < 40; ++i) {
    g.step();
    const auto phase = g.get_phase_rad();
    apart += std::fmod(phase(0, 0) - phase(0, 1) + 4 * kPi, 2 * kPi) / 40.0;
  }
  EXPECT_NEAR(apart, kPi, 0.05);
  EXPECT_NEAR(std::hypot(g.x(0, 0), g.y(0, 0)), 1.0, 1e-6);
  g.set_stand_pattern();
  for (int i = 0; i < 500; ++i) g.step();
  // The stand radius hovers at cycle_r_min: the gated signal is (nearly) silent.
  EXPECT_LT(std::hypot(g.x(0, 0), g.y(0, 0)), 0.0015);
  for (const float v : g.get_x_norm().values) EXPECT_LT(std::abs(v), 0.0015f);
}

// One environment with foot 0 at (x, y); foot 1 at (1, 0).
VelmoraGaitGenerator at_point(float x, float y) {
  auto g = make(1);
  g.set_x(std::vector<float>{x, 1.0f});
  g.set_y(std::vector<float>{y, 0.0f});
  return g;
}

TEST(GaitGenerator, PhaseAndGatedOutputs) {
  struct Case {
    float x, y, phase_rad, x_norm, y_norm;
  };
  const float pi = static_cast<float>(kPi);
  for (const auto& c :
       {Case{0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, Case{0.0f, -1.0f, 1.5f * pi, 0.0f, -1.0f},
        Case{-1.0f, 0.0f, pi, -1.0f, 0.0f}, Case{-1.0f, -0.0f, pi, -1.0f, -0.0f},
        Case{0.0f, 0.001f, 0.5f * pi, 0.0f, 0.0f},         // radius = min: gated
        Case{0.0f, 0.0011f, 0.5f * pi, 0.0f, 0.0011f}}) {  // just above: raw
    SCOPED_TRACE(testing::Message() << c.x << ", " << c.y);
    auto g = at_point(c.x, c.y);
    EXPECT_NEAR(g.get_phase_rad()(0, 0), c.phase_rad, 1e-6f);
    EXPECT_NEAR(g.get_phase_norm()(0, 0), c.phase_rad / (2 * pi), 1e-7f);
    EXPECT_EQ(g.get_x_norm()(0, 0), c.x_norm);
    EXPECT_EQ(g.get_y_norm()(0, 0), c.y_norm);
  }
  auto g = at_point(1.0f, -1e-9f);  // just below 2 pi
  EXPECT_NEAR(g.get_phase_norm()(0, 0), 1.0f, 1e-6f);

  auto three = make(3);
  three.set_y(std::vector<float>{0, 0, 1, 0, 0, 0});
  three.set_x(std::vector<float>{1, 1, 0, 1, 1, 1});
  const auto base = three.get_phase_base(ids({1}));
  EXPECT_EQ(base.rows, 1);
  EXPECT_FLOAT_EQ(base(0, 0), static_cast<float>(kPi / 2));
  EXPECT_EQ(base(0, 1), base(0, 0));
}

TEST(GaitGenerator, FootHeightContactAndSwingMiddle) {
  using G = VelmoraGaitGenerator;
  const float target = 0.06f;
  // y = 1: the target under every law.
  for (const int type :
       {G::FOOT_HEIGHT_TYPE_LINEAR, G::FOOT_HEIGHT_TYPE_SMOOTH, G::FOOT_HEIGHT_TYPE_MIXED, 3}) {
    auto g = at_point(0.0f, 1.0f);
    EXPECT_FLOAT_EQ(g.get_foot_height(all_envs, type)(0, 0), target) << type;
  }
  auto above = at_point(0.0f, 1.2f);
  EXPECT_GT(above.get_foot_height()(0, 0), target);  // no clamp

  // Linear, smooth and the mixed law at contact 0.65, normalised phase 0.175: exponent 1.5.
  const double angle = 2 * kPi * 0.175;
  auto g = at_point(static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle)));
  const double raw = (static_cast<float>(std::sin(angle)) - 0.001f) / 0.999f;
  EXPECT_NEAR(g.get_foot_height(all_envs, G::FOOT_HEIGHT_TYPE_LINEAR)(0, 0), raw * target, 1e-7);
  EXPECT_NEAR(g.get_foot_height(all_envs, 3)(0, 0), raw * target, 1e-7);  // unknown: linear
  EXPECT_NEAR(g.get_foot_height()(0, 0), raw * raw * target, 1e-7);
  g.set_contact_ratio(all_envs, 0.65f);
  EXPECT_NEAR(g.get_foot_height(all_envs, G::FOOT_HEIGHT_TYPE_MIXED)(0, 0),
              std::pow(raw, 1.5) * target, 1e-6);

  // Contact: y at cycle_r_min is stance, just above is swing, with a raw height of 0 and > 0.
  auto edge = at_point(1.0f, 0.001f);
  EXPECT_EQ(edge.get_foot_contact()(0, 0), 1);
  EXPECT_EQ(edge.get_foot_height()(0, 0), 0.0f);
  ASSERT_TRUE(edge.foot_contact);
  EXPECT_EQ(edge.foot_contact->values, (std::vector<std::int64_t>{1, 1}));
  auto swing = at_point(1.0f, 0.0011f);
  EXPECT_EQ(swing.get_foot_contact()(0, 0), 0);
  EXPECT_GT(swing.get_foot_height()(0, 0), 0.0f);

  // Swing middle at a smooth normalised height of 0.75: 0.5 linear, 0.125 accurate; 0 at 0.5.
  const float y75 = static_cast<float>(std::sqrt(0.75) * 0.999 + 0.001);
  auto mid = at_point(0.0f, y75);
  EXPECT_NEAR(mid.get_swing_middle()(0, 0), 0.5f, 1e-5f);
  EXPECT_NEAR(mid.get_swing_middle(all_envs, G::SWING_MIDDLE_TYPE_ACCURATE)(0, 0), 0.125f, 1e-5f);
  EXPECT_NEAR(mid.get_swing_middle(all_envs, 2)(0, 0), 0.5f, 1e-5f);  // unknown: exponent 1
  mid.get_foot_height(all_envs, G::FOOT_HEIGHT_TYPE_LINEAR);
  mid.get_swing_middle();
  EXPECT_NEAR(mid.foot_height(0, 0), 0.75f * target, 1e-6f);  // the smooth law is stored
  auto half = at_point(0.0f, static_cast<float>(std::sqrt(0.5) * 0.999 + 0.001) - 1e-6f);
  EXPECT_EQ(half.get_swing_middle()(0, 0), 0.0f);

  // A target of 0: a NaN normalised height, read as 0 by the swing middle.
  auto zero = at_point(0.0f, 1.0f);
  zero.set_foot_height(all_envs, 0.0f);
  EXPECT_TRUE(std::isnan(zero.get_foot_height_norm()(0, 0)));
  EXPECT_EQ(zero.get_swing_middle()(0, 0), 0.0f);

  // One environment asked, every environment stored.
  auto three = make(3);
  three.set_y(std::vector<float>{1, 1, 0.5f, 0.5f, 0, 0});
  const auto one = three.get_foot_height(ids({1}));
  EXPECT_EQ(one.rows, 1);
  EXPECT_EQ(three.foot_height.rows, 3);
  EXPECT_GT(three.foot_height(0, 0), one(0, 0));
}

TEST(GaitGenerator, AFootAtTheOriginLeavesTheOtherFootFinite) {
  auto g = at_point(0.0f, 0.0f);
  g.set_walk_pattern();
  for (int i = 0; i < 10; ++i) g.step();
  for (const float v : g.x.values) EXPECT_TRUE(std::isfinite(v));
  for (const float v : g.y.values) EXPECT_TRUE(std::isfinite(v));
}

TEST(GaitGenerator, DemonstrationSwitchesPatternsEveryTwoSeconds) {
  const auto trace = run_gait_generator_demo(11);
  ASSERT_EQ(trace.y.size(), 10000u);
  // Standing at first: the gated signal dies out within the first 2 s; walking from step 2000:
  // the foot swings (y near 1) before step 4000; standing again until 6000.
  auto max_abs = [&](std::size_t from, std::size_t to) {
    float m = 0.0f;
    for (std::size_t i = from; i < to; ++i) m = std::max(m, std::abs(trace.y[i]));
    return m;
  };
  EXPECT_LT(max_abs(1800, 2000), 0.0015f);
  EXPECT_GT(max_abs(3000, 4000), 0.99f);
  EXPECT_LT(max_abs(5800, 6000), 0.0015f);
  EXPECT_GT(max_abs(7000, 8000), 0.99f);
  const auto csv = gait_demo_csv(trace);
  EXPECT_EQ(csv.rfind("step,x,y,phase,foot_height\n0,", 0), 0u);
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 10001);
}

}  // namespace
}  // namespace velmora_qvx::algorithm
