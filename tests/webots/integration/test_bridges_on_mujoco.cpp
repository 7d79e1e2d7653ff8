// The bridges in closed loop on MuJoCo physics: STAND brings each robot from its start pose to
// the stand pose and holds it upright (the stand-only bridges through the frame's own output
// step, the walking bridges through their PD stage); the learned tasks run end to end on
// networks made by the tests (zero walkers, which hold the default pose, and the hip rolls'
// actuator network), with observations, targets, torques and recorder rows flowing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include "velmora_core/webots/mujoco_backend.hpp"
#include "velmora_core/webots/sim_world.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1_lower_limb.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1_nohla.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1_nowhla.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1_simple.hpp"
#include "velmora_qvx/webots/qv2/zd_webots_qv2.hpp"
#include "velmora_qvx/webots/qvmini1/zd_webots_qvmini1.hpp"
#include "velmora_qvx/webots/qvtiny1/zd_webots_qvtiny1.hpp"
#include "velmora_qvx/webots/stand_in_walker.hpp"
#include "webots/bridge_rig.hpp"

namespace {

using namespace velmora_qvx::webots;
using velmora_core::webots::load_sim_world;
using velmora_core::webots::make_mujoco_backend;

qv1::NowhlaBridgeOptions stand_in_options() {
  qv1::NowhlaBridgeOptions options;
  options.walkers = stand_in_walker_factory(velmora_test::stand_in_network_folder());
  options.network_directory = velmora_test::stand_in_network_folder();
  options.actuators.directory = velmora_test::stand_in_network_folder() / "actuators";
  return options;
}

struct StandCase {
  std::string name;
  std::string world;
  std::function<std::unique_ptr<SimBridge>(std::shared_ptr<SimBackend>)> make;
  double height;  // stand height of the base, m
};

std::vector<StandCase> stand_cases() {
  return {
      {"LowerLimb", "QV1LowerLimb",
       [](auto w) { return std::make_unique<qv1::WebotsQV1LowerLimb>(1, w, stand_in_options()); },
       0.876},
      {"Simple", "QV1Simple",
       [](auto w) { return std::make_unique<qv1::WebotsQV1Simple>(1, w, stand_in_options()); },
       0.876},
      {"Nohla", "QV1Nohla",
       [](auto w) {
         qv1::WalkingBridgeOptions options;
         options.network_directory = velmora_test::stand_in_network_folder();
         return std::make_unique<qv1::WebotsQV1Nohla>(1, w, options);
       },
       0.807},
      {"Nowhla", "QV1Nowhla",
       [](auto w) { return std::make_unique<qv1::WebotsQV1Nowhla>(1, w, stand_in_options()); },
       0.877},
  };
}

double tilt_deg(const SimBackend& sim) {
  const auto q = sim.inertial_unit_quaternion();
  return std::acos(std::clamp(1.0 - 2.0 * (q[0] * q[0] + q[1] * q[1]), -1.0, 1.0)) * 180.0 /
         3.141592653589793;
}

// Every joint within 0.01 rad of the stand model's pose.
void expect_at_the_stand_pose(SimBridge& bridge) {
  const auto& pose = bridge.stand_algorithm_model().joint_target_position;
  for (std::size_t i = 0; i < pose.size(); ++i) {
    EXPECT_NEAR(bridge.joint_position_sensors.at(i).getValue(), pose[i], 0.01)
        << bridge.joints_name[i];
  }
}

class StandOnMujoco : public ::testing::TestWithParam<StandCase> {};

TEST_P(StandOnMujoco, ReachesTheStandPoseAndHoldsItUprightForTenSeconds) {
  auto world = make_mujoco_backend(load_sim_world(GetParam().world));
  auto bridge = GetParam().make(world);
  bridge->console = [](const std::string&) {};
  // The move: 2.0 s (100 calls for the nowhla stand model), then 10 s of holding.
  for (int k = 0; k < 2100; ++k) ASSERT_TRUE(bridge->step()) << bridge->last_error();
  ASSERT_EQ(bridge->stand_algorithm_model().stage, velmora_core::AlgorithmStage::STAGE_FINISH);
  double low = std::numeric_limits<double>::infinity(), high = -low, tilt = 0.0;
  for (int k = 0; k < 10000; ++k) {
    ASSERT_TRUE(bridge->step());
    const double z = world->base_position_world()[2];
    low = std::min(low, z);
    high = std::max(high, z);
    tilt = std::max(tilt, tilt_deg(*world));
  }
  EXPECT_GT(low, GetParam().height - 0.01);
  EXPECT_LT(high, GetParam().height + 0.01);
  EXPECT_LT(tilt, 1.0);
  expect_at_the_stand_pose(*bridge);
}

INSTANTIATE_TEST_SUITE_P(WalkingBridges, StandOnMujoco, ::testing::ValuesIn(stand_cases()),
                         [](const auto& info) { return info.param.name; });

// The stand-only bridges under the frame's own output step: their stand models drive every joint
// by its position servo, bounded by the joint's torque bound of the bridge's table (the soft PD
// gains of the ankles could not carry the robot). Over 12 s, from 2.5 s on (the move ends at
// 2.0 s), the base stays above nine tenths of its starting height and within 3 degrees of upright.
struct StandOnlyCase {
  std::string name;
  std::string world;
  std::function<std::unique_ptr<SimBridge>(std::shared_ptr<SimBackend>)> make;
};

class StandOnlyOnMujoco : public ::testing::TestWithParam<StandOnlyCase> {};

TEST_P(StandOnlyOnMujoco, StandsUpAndStaysUprightForTwelveSeconds) {
  auto world = make_mujoco_backend(load_sim_world(GetParam().world));
  auto bridge = GetParam().make(world);
  bridge->console = [](const std::string&) {};
  const double start = world->base_position_world()[2];
  double low = std::numeric_limits<double>::infinity(), tilt = 0.0;
  for (int k = 1; k <= 12000; ++k) {
    ASSERT_TRUE(bridge->step()) << bridge->last_error();
    if (k < 2500) continue;
    low = std::min(low, world->base_position_world()[2]);
    tilt = std::max(tilt, tilt_deg(*world));
  }
  EXPECT_GT(low, 0.9 * start) << "started at " << start;
  EXPECT_LT(tilt, 3.0);
  expect_at_the_stand_pose(*bridge);
}

INSTANTIATE_TEST_SUITE_P(
    StandOnlyBridges, StandOnlyOnMujoco,
    ::testing::Values(
        StandOnlyCase{"QV1", "QV1", [](auto w) { return std::make_unique<qv1::WebotsQV1>(1, w); }},
        StandOnlyCase{"QV2", "QV2T1",
                      [](auto w) { return std::make_unique<qv2::WebotsQV2>(1, w); }},
        StandOnlyCase{"QVMini1", "QVMini1",
                      [](auto w) { return std::make_unique<qvmini1::WebotsQVMini1>(1, w); }},
        StandOnlyCase{"QVTiny1", "QVTiny1",
                      [](auto w) { return std::make_unique<qvtiny1::WebotsQVTiny1>(1, w); }}),
    [](const auto& info) { return info.param.name; });

TEST(WalkOnMujoco, NowhlaLearnedTasksRunEndToEndWithTorquesAndRecords) {
  auto world = make_mujoco_backend(load_sim_world("QV1Nowhla"));
  qv1::WebotsQV1Nowhla bridge(1, world, stand_in_options());
  bridge.console = [](const std::string&) {};
  velmora_test::ScriptPad pad;
  pad.attach(bridge);
  for (int k = 0; k < 500; ++k) ASSERT_TRUE(bridge.step());
  pad.assign(bridge, 2);
  for (int k = 0; k < 400; ++k) ASSERT_TRUE(bridge.step()) << bridge.last_error();
  // 20 policy runs in 400 steps; every motor torque-driven by the clipped PD or network torque.
  EXPECT_EQ(dynamic_cast<StandInWalker&>(bridge.rl_walk_encoder_algorithm_model()).call_count, 20);
  for (const auto& name : bridge.joints_name) {
    EXPECT_EQ(world->motor_mode(*world->find_motor(name)), velmora_core::webots::MotorMode::TORQUE)
        << name;
  }
  EXPECT_NE(bridge.joint_pd_control_output.cwiseAbs().maxCoeff(), 0.0);
  EXPECT_EQ(bridge.record_joint_position_buffer.size(), 400u);
  EXPECT_EQ(bridge.record_joint_position_buffer.row_length(), 61u);
  // The zero walker holds the stand pose for the 0.4 s the test runs.
  EXPECT_GT(world->base_position_world()[2], 0.8);
}

}  // namespace
