// The nohla walking tick through the robot client, against a recording client, with test
// networks.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/nohla_recording_client.hpp"
#include "support/nohla_tasks.hpp"
#include "velmora_qvx/task/qv1/nohla/zd_task_qv1_nohla_rl_walk.hpp"

namespace velmora_qvx::task::qv1::nohla {
namespace {

using testing::kDeg;
using testing::kUndriven;
using testing::RecordingClient;
namespace walk = zd_task_qv1_nohla_rl_walk;

// Builds on the network fixture, which supplies the robot and the test networks, and adds a client
// holding inertial and joint readings. No start or stop handlers are passed, so the call list
// holds client calls alone.
class NohlaWalkClientTick : public testing::NohlaWalkNetworks {
 protected:
  void SetUp() override {
    // Must come first: the base set-up prepares the robot and the networks that the registration
    // below uses.
    NohlaWalkNetworks::SetUp();
    client.readings.set("imu", "quat", Eigen::Vector4d(0.0, 0.0, 0.0, 1.0));
    client.readings.set("imu", "angular_velocity", Eigen::Vector3d(90.0, 0.0, -90.0));
    client.readings.set("joint", "position", Eigen::VectorXd::Constant(32, 90.0));
    client.readings.set("joint", "velocity", Eigen::VectorXd::Zero(32));
    robot->task_ticks.bind(menu::TaskMenuQV1::TASK_NOHLA_RL_WALK,
                           {{}, walk::task_nohla_rl_walk_client_tick(client)});
    // Registration loads the networks and can fail, so it is asserted here before the model is
    // fetched.
    ASSERT_EQ(walk::add_task_nohla_rl_walk(*robot, robot->task_ticks, TaskFunctionType::ZENOH),
              FunctionResult::SUCCESS);
    robot->set_task_command(menu::TaskMenuQV1::TASK_NOHLA_RL_WALK);
    model = walk::nohla_rl_walk_model(*robot);
  }

  std::vector<std::string> calls;
  RecordingClient client{&calls, {}, {}, {}, {}, {}};
  std::shared_ptr<algorithm::NohlaRLWalker> model;
};

TEST_F(NohlaWalkClientTick, SetUpAsListsThenWholeBodyTargetsAtTheDefaultPose) {
  // Starts from the standing ratio so that the check further down proves the tick itself switched
  // the pointer to the walking one.
  model->gait_phase_ratio = &model->gait_phase_ratio_stand;
  ASSERT_EQ(robot->tick(), FunctionResult::SUCCESS);
  EXPECT_EQ(calls,
            (std::vector<std::string>{"set_gains", "set_control_modes", "states", "move_joints"}));
  // The same gains as the stand tick, as plain lists.
  const auto& g = client.gains.at(0);
  // The stand tick sends its gains as a numeric array; this one must send a plain list, although
  // the values agree.
  ASSERT_TRUE(g.pd_control_kp && g.pd_control_kp->is_array());
  EXPECT_EQ(g.pd_control_kp->to_vector()[1], 362.52);
  EXPECT_EQ(g.pd_control_kd->to_vector()[18], 2.575);
  EXPECT_EQ(model->gait_phase_ratio, &model->gait_phase_ratio_walk);

  // The nine undriven joints keep the whole-body default pose; the 23 the policy's answer.
  const Eigen::VectorXd& sent = client.targets.at(0);
  EXPECT_EQ(client.durations.at(0), 0.0);
  for (const int i : kUndriven) {
    // The model keeps its default pose in radians and the client takes degrees, hence the factor
    // kDeg.
    EXPECT_NEAR(sent[i], model->joint_default_position_real_robot_whole_body[i] * kDeg, 1e-9);
  }
  // index_of_joints_real_robot maps the policy's joint k to its whole-body index. The loop checks
  // that no undriven joint is in the map and that each mapped target is a finite number.
  for (std::size_t k = 0; k < model->index_of_joints_real_robot.size(); ++k) {
    const int i = model->index_of_joints_real_robot[k];
    EXPECT_FALSE(kUndriven.contains(i));
    EXPECT_TRUE(std::isfinite(sent[i]));
  }

  calls.clear();
  ASSERT_EQ(robot->tick(), FunctionResult::SUCCESS);
  // The set-up is sent once per model, so the second tick goes straight to the readings.
  EXPECT_EQ(calls, (std::vector<std::string>{"states", "move_joints"}));
}

TEST_F(NohlaWalkClientTick, WithoutAnInertialReadingTheTickFailsBeforeSendingTargets) {
  // Joint readings are put back and the inertial ones left out, so that the failure can only come
  // from the inertial lookup.
  client.readings = {};
  client.readings.set("joint", "position", Eigen::VectorXd::Zero(32));
  client.readings.set("joint", "velocity", Eigen::VectorXd::Zero(32));
  velmora_test::LogCapture log;
  EXPECT_EQ(robot->tick(), FunctionResult::FAIL);
  EXPECT_NE(log.text().find("task 1021 failed: 'imu/quat'"), std::string::npos) << log.text();
  // Looks at the targets and not at the call list, because a first tick sends gains and modes
  // before it reads the states.
  EXPECT_TRUE(client.targets.empty());
}

}  // namespace
}  // namespace velmora_qvx::task::qv1::nohla
