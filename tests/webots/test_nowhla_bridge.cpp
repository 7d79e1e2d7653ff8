// The nowhla bridge: its own run counters, the command and observations of its encoder
// walkers, the recorder's rows, and the learned actuator networks of its output stage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "bridge_rig.hpp"
#include "support/policy_networks.hpp"
#include "velmora_qvx/webots/bridge_tables.hpp"
#include "velmora_qvx/webots/qv1/zd_webots_qv1_nowhla.hpp"

namespace {

using namespace velmora_test;
using namespace velmora_qvx::webots;
using ::testing::HasSubstr;
using velmora_core::FlagState;

class NowhlaBridge : public ::testing::Test {
 protected:
  NowhlaBridge() : world(world_for(webots_qv1_nowhla_table())) {
    qv1::NowhlaBridgeOptions options;
    options.walkers = stand_in_walker_factory(stand_in_network_folder());
    options.actuators.directory = stand_in_network_folder() / "actuators";
    bridge = std::make_unique<qv1::WebotsQV1Nowhla>(1, world, options);
    bridge->console = [](const std::string&) {};
    pad.attach(*bridge);
  }
  StandInWalker& walker(int slot) {
    return dynamic_cast<StandInWalker&>(bridge->walking_model(slot));
  }
  void steps(int n) {
    for (int k = 0; k < n; ++k) ASSERT_TRUE(bridge->step());
  }

  std::shared_ptr<KinematicBackend> world;
  std::unique_ptr<qv1::WebotsQV1Nowhla> bridge;
  ScriptPad pad;
};

TEST_F(NowhlaBridge, PoliciesRunOnTheirOwnCountersOfTwentySteps) {
  steps(5);
  const Eigen::VectorXd before = bridge->joint_pd_control_target;
  pad.sticks(0.5, -1.0, 0.4);
  pad.assign(*bridge, 2);
  steps(45);
  // Runs in steps 1, 21 and 41 of the assignment.
  EXPECT_EQ(walker(0).call_count, 3);
  EXPECT_EQ(bridge->walker_run_count[0], 45);
  EXPECT_EQ(bridge->walker_run_count[1], 0);
  EXPECT_NEAR(bridge->last_commands[0], 0.7, 1e-12);
  EXPECT_NEAR(bridge->last_commands[1], -0.35, 1e-12);
  EXPECT_NEAR(bridge->last_commands[2], -0.14, 1e-12);
  EXPECT_TRUE(walker(0).walk_gait_phase_ratio);
  ASSERT_TRUE(bridge->encoder_output.has_value());
  EXPECT_EQ(bridge->flag_record, FlagState::SET);

  // IDLE changes nothing; the counters are never reset, so the next assignment first runs the
  // policy in its 16th step (counter 60).
  pad.idle();
  steps(10);
  EXPECT_EQ(bridge->walker_run_count[0], 45);
  const Eigen::VectorXd idle_target = bridge->joint_pd_control_target;
  pad.assign(*bridge, 2);
  steps(15);
  EXPECT_EQ(walker(0).call_count, 3);
  EXPECT_EQ(bridge->joint_pd_control_target, idle_target);
  steps(1);
  EXPECT_EQ(walker(0).call_count, 4);
  (void)before;

  // The stair policy: its own counter, flat ground of 121 heights, the walking ratio too.
  pad.assign(*bridge, 3);
  steps(1);
  EXPECT_EQ(walker(1).call_count, 1);
  EXPECT_EQ(bridge->walker_run_count[0], 61);
  EXPECT_TRUE(walker(1).walk_gait_phase_ratio);
}

TEST_F(NowhlaBridge, PoliciesSeeTheAveragedStateAndTheBasePosition) {
  world->set_base_position({0.1, 0.2, 0.88});
  world->set_base_linear_velocity({0.3, 0.0, 0.0});
  world->set_base_angular_velocity({0.0, 0.0, 0.5});
  pad.assign(*bridge, 2);
  steps(12);  // one policy run, in the first step of the task
  const WalkPolicyInputs* seen = walker(0).last_inputs();
  ASSERT_NE(seen, nullptr);
  EXPECT_FLOAT_EQ(seen->base_xyz_to_world[2], 0.88f);
  EXPECT_FLOAT_EQ(seen->base_xyz_vel_to_self[0], 0.3f);
  EXPECT_FLOAT_EQ(seen->base_rpy_vel_to_self[2], 0.5f);  // the average of a constant rate
  EXPECT_FLOAT_EQ(seen->base_quat_to_world[3], 1.0f);
}

TEST_F(NowhlaBridge, RecorderAppendsOneRowPerTableWhileALearnedTaskRuns) {
  steps(3);
  for (const auto* table : bridge->record_tables()) EXPECT_TRUE(table->empty());
  pad.assign(*bridge, 2);
  steps(25);
  const std::size_t lengths[14] = {61, 41, 41, 5, 5, 5, 3, 3, 3, 5, 3, 3, 3, 3};
  const auto tables = bridge->record_tables();
  for (std::size_t t = 0; t < 14; ++t) {
    EXPECT_EQ(tables[t]->size(), 25u) << tables[t]->name();
    EXPECT_EQ(tables[t]->row_length(), lengths[t]) << tables[t]->name();
  }
  // Step counts from the step recording was switched on; joint columns on a 1 mm grid; the
  // encoder columns equal.
  EXPECT_EQ(tables[0]->row(0)[0], 0.0);
  EXPECT_EQ(tables[0]->row(24)[0], 24.0);
  for (double v : tables[0]->row(10)) EXPECT_EQ(v, round3(v));
  const auto x = bridge->record_base_x_vel_buffer.row(3);
  EXPECT_EQ(x[2], x[3]);
  // STAND appends nothing.
  pad.assign(*bridge, 1);
  steps(5);
  EXPECT_EQ(bridge->record_joint_position_buffer.size(), 25u);
}

// The system's nowhla encoder policies, on checkpoints made by the test: zero actions, and an
// encoder that answers (0.1, 0.2, 0.3, -0.05) whatever it sees.
TEST(NowhlaBridgeOnItsPolicies, WalkingCommandsTheMotorsAndRecordsTheEncoder) {
  TempDir dir("nowhla_policies");
  const std::vector<int64_t> hidden{512, 256, 128};
  const std::vector<float> zeros(20, 0.0f);
  const struct {
    const char* file;
    int64_t actor_in, critic_in;
  } policies[] = {{"model_3500.pt", 80, 521}, {"model_1600.pt", 201, 205}};
  for (const auto& p : policies) {
    write_checkpoint(
        dir.path() / "qv1" / "nowhla" / p.file,
        {{"model_state_dict",
          actor_critic(constant_mlp("actor", p.actor_in, hidden, zeros), p.critic_in, hidden, 20)},
         {"encoder_state_dict", constant_mlp("encoder", 150, hidden, {0.1f, 0.2f, 0.3f, -0.05f})}});
  }
  auto world = world_for(webots_qv1_nowhla_table());
  qv1::NowhlaBridgeOptions options;
  options.network_directory = dir.path();
  options.actuators.directory = stand_in_network_folder() / "actuators";
  qv1::WebotsQV1Nowhla bridge(1, world, options);
  bridge.console = [](const std::string&) {};
  ScriptPad pad;
  pad.attach(bridge);
  for (int k = 0; k < 110; ++k) ASSERT_TRUE(bridge.step());  // the 100-call stand move is done
  const Eigen::VectorXd stand = bridge.joint_pd_control_target;
  world->clear_commands();
  pad.assign(bridge, 2);
  for (int k = 0; k < 21; ++k) ASSERT_TRUE(bridge.step()) << bridge.last_error();
  // The first run holds the targets it was handed; the second (step 21) adds zero actions to
  // the default pose, the stand pose.
  EXPECT_LT((bridge.joint_pd_control_target - stand).cwiseAbs().maxCoeff(), 1e-6);
  ASSERT_TRUE(bridge.encoder_output.has_value());
  EXPECT_FLOAT_EQ(static_cast<float>((*bridge.encoder_output)[0]), 0.1f);
  EXPECT_FLOAT_EQ(static_cast<float>((*bridge.encoder_output_raw)[3]), -0.05f);
  // The policy flags its joints for PD-position drive only: each gets its PD torque.
  const auto commands = take_commands(*world);
  EXPECT_EQ(count_mode(commands, MotorMode::POSITION), 0);
  EXPECT_EQ(count_mode(commands, MotorMode::TORQUE), 21 * 20);
  EXPECT_EQ(bridge.record_base_z_buffer.size(), 21u);
  const auto z = bridge.record_base_z_buffer.row(20);
  EXPECT_FLOAT_EQ(static_cast<float>(z[2]), -0.05f);
  EXPECT_EQ(z[2], z[3]);
  // The stair policy gets its 121 heights.
  pad.assign(bridge, 3);
  ASSERT_TRUE(bridge.step()) << bridge.last_error();
}

TEST(Recorder, RoundsLikeNumpyHalfToEven) {
  const std::pair<double, double> cases[] = {
      {0.12345, 0.123}, {0.0025, 0.002}, {0.0035, 0.004}, {1.0005, 1.0}, {-0.0025, -0.002}};
  for (const auto& [x, rounded] : cases) EXPECT_EQ(round3(x), rounded) << x;
}

//---- actuator networks ------------------------------------------------------------------------

class ActuatorNetworks : public ::testing::Test {
 protected:
  ActuatorNetworks() : dir("actuators") {
    for (int g = 0; g < 4; ++g) {
      save_network(dir.path() / qv1::kGroupActuatorNetworkFiles[g],
                   g == 0 ? "    return x[:, 0] * 0.0 + 3.0\n" : "    return x[:, 0] * 0.0\n");
    }
    save_network(dir.path() / qv1::kSingleActuatorNetworkFile, "    return x[:, 15] * 0.0 + 3.0\n");
    kp = Eigen::VectorXd::Constant(20, 10.0);
    kd = Eigen::VectorXd::Constant(20, 1.0);
    max = Eigen::VectorXd::Constant(20, 100.0);
    min = -max;
  }
  velmora_core::webots::PdTables tables() const { return {kp, kd, min, max}; }

  TempDir dir;
  Eigen::VectorXd kp, kd, min, max;
};

TEST_F(ActuatorNetworks, GroupsDriveTheHipRollsAndThePdLawTheRest) {
  qv1::ActuatorNetworkSettings settings;
  settings.directory = dir.path();
  qv1::NowhlaActuatorNetworks networks(settings, 20);
  ASSERT_EQ(networks.loaded_files.size(), 4u);  // groups 0-3, in order, although 1-3 drive none
  EXPECT_EQ(networks.loaded_files[1].filename(), qv1::kGroupActuatorNetworkFiles[1]);
  EXPECT_EQ(networks.actuator_network_input_size, 6);

  const Eigen::VectorXd target = Eigen::VectorXd::Constant(20, 0.2);
  const Eigen::VectorXd q = Eigen::VectorXd::Zero(20);
  Eigen::VectorXd qd = Eigen::VectorXd::Zero(20);
  qd[3] = 0.5;
  Eigen::VectorXd torque = Eigen::VectorXd::Zero(20);
  networks.torques(target, q, qd, tables(), torque);
  EXPECT_EQ(torque[0], 3.0);
  EXPECT_EQ(torque[6], 3.0);
  EXPECT_DOUBLE_EQ(torque[1], 2.0);        // 10 x 0.2
  EXPECT_DOUBLE_EQ(torque[3], 2.0 - 0.5);  // minus kd x q'
  // The history: the newest error in column 2, the newest velocity in column 5.
  auto input = networks.network_input();
  EXPECT_FLOAT_EQ(input[3 * 6 + 2], 0.2f);
  EXPECT_FLOAT_EQ(input[3 * 6 + 5], 0.5f);
  EXPECT_FLOAT_EQ(input[3 * 6 + 1], 0.0f);
  networks.torques(target, q, Eigen::VectorXd::Zero(20), tables(), torque);
  input = networks.network_input();
  EXPECT_FLOAT_EQ(input[3 * 6 + 1], 0.2f);  // moved one column towards the start
  EXPECT_FLOAT_EQ(input[3 * 6 + 4], 0.5f);
  EXPECT_FLOAT_EQ(input[3 * 6 + 5], 0.0f);
}

TEST_F(ActuatorNetworks, SingleNetworkRunsEverySecondCallWithItsSignFlipped) {
  qv1::ActuatorNetworkSettings settings;
  settings.directory = dir.path();
  settings.use_actuator_network = true;
  settings.use_actuator_networks = false;
  qv1::NowhlaActuatorNetworks networks(settings, 20);
  EXPECT_EQ(networks.actuator_network_input_size, 16);
  const Eigen::VectorXd zero = Eigen::VectorXd::Zero(20);
  Eigen::VectorXd torque = Eigen::VectorXd::Constant(20, 7.0);
  networks.torques(zero, zero, zero, tables(), torque);
  EXPECT_EQ(torque[0], -3.0);
  torque[0] = 1.5;  // what the clip left: sent again on the call between runs
  networks.torques(zero, zero, zero, tables(), torque);
  EXPECT_EQ(torque[0], 1.5);
  networks.torques(zero, zero, zero, tables(), torque);
  EXPECT_EQ(torque[0], -3.0);
  EXPECT_EQ(networks.actuator_run_count, 3);
}

TEST_F(ActuatorNetworks, MissingFilesAndUnknownTypesStopTheConstruction) {
  qv1::ActuatorNetworkSettings settings;
  settings.directory = dir.path();
  std::filesystem::remove(dir.path() / qv1::kGroupActuatorNetworkFiles[2]);
  try {
    qv1::NowhlaActuatorNetworks networks(settings, 20);
    FAIL() << "built without a group network";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(qv1::kGroupActuatorNetworkFiles[2]));
  }
  settings.use_actuator_network = true;
  settings.use_actuator_networks = false;
  settings.actuator_network_type = "gru";
  try {
    qv1::NowhlaActuatorNetworks networks(settings, 20);
    FAIL() << "built with an unknown type";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "actuator network type is not supported");
  }
  settings.directory = "relative/folder";
  EXPECT_THROW(qv1::NowhlaActuatorNetworks(settings, 20), std::invalid_argument);
}

}  // namespace
