// The nohla stand tick through the robot client: against a recording client, and once end to
// end through the real client to a fake robot server on loopback.
#include <chrono>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_robot_server.hpp"
#include "support/log_capture.hpp"
#include "support/nohla_recording_client.hpp"
#include "support/task_test_robot.hpp"
#include "velmora_qvx/sdk/core/exceptions.hpp"
#include "velmora_qvx/task/qv1/nohla/zd_task_qv1_nohla_stand.hpp"
#include "velmora_qvx_client/robot_client.hpp"

namespace velmora_qvx::task::qv1::nohla {
namespace {

using namespace std::chrono_literals;
using testing::RecordingClient;
using testing::TaskTestRobot;
using velmora_qvx::sdk::NdArray;
using velmora_qvx_client::Gains;
using velmora_qvx_client::RobotStates;
using velmora_qvx_client::Value;
namespace stand = zd_task_qv1_nohla_stand;

// Degrees per radian, about 57.296. Dividing a value in degrees by it gives radians, so 30.0 /
// kDeg is about 0.5236.
constexpr double kDeg = 180.0 / std::numbers::pi;
// Whole-body indices the stand leaves in mode NONE with a 0.0 target. The other 23 of the 32
// joints are driven, so a loop over 0..31 tells the two groups apart with contains(i).
const std::set<int> kUndriven{15, 16, 17, 22, 23, 24, 29, 30, 31};

// Both the legacy tick and the client tick are bound, but the task is added as ZENOH, so
// robot->tick() runs the client one. The readings live in the client and not in the robot's own
// arrays, so the expected targets can come from nowhere else.
class NohlaStandClientTick : public ::testing::Test {
 protected:
  void SetUp() override {
    robot = velmora_core::RobotTORVI::create<TaskTestRobot>();
    robot->control_period = 0.01;
    Eigen::VectorXd position(32), velocity(32);
    // Every joint gets its own value, so a target written to the wrong index shows up as a
    // mismatch. Joint 3 reads 13.0 degrees and 1.5 for velocity.
    for (int i = 0; i < 32; ++i) {
      position[i] = 10.0 + i;  // degrees
      velocity[i] = 0.5 * i;
    }
    client.readings.set("joint", "position", position);
    client.readings.set("joint", "velocity", velocity);
    // The ticks are bound before add_task_nohla_stand is handed task_ticks, so that registration
    // finds them there.
    robot->task_ticks.bind(
        menu::TaskMenuQV1::TASK_NOHLA_STAND,
        {stand::task_nohla_stand_ticks(*robot).tick, stand::task_nohla_stand_client_tick(client)});
    // The two handlers append to the same list as the recording client. One list comparison
    // therefore checks the handlers' place relative to the client calls, not just that they ran.
    stand::add_task_nohla_stand(
        *robot, robot->task_ticks, TaskFunctionType::ZENOH, [this] { calls.push_back("start"); },
        [this] { calls.push_back("stop"); });
    robot->set_task_command(menu::TaskMenuQV1::TASK_NOHLA_STAND);
    model = task_model<algorithm::qv1::nohla::AlgorithmQV1NohlaStandControlModel>(
        *robot, menu::TaskMenuQV1::TASK_NOHLA_STAND);
  }

  // Members are destroyed in reverse order, so the fixture lets go of the robot, which holds the
  // tick and handlers, before the client and the call list they refer to. Keep this order when
  // adding members.
  std::vector<std::string> calls;
  RecordingClient client{&calls, {}, {}, {}, {}, {}};
  std::shared_ptr<TaskTestRobot> robot;
  std::shared_ptr<algorithm::qv1::nohla::AlgorithmQV1NohlaStandControlModel> model;
};

TEST_F(NohlaStandClientTick, FirstTickSendsTheSetUpThenTheMeasuredPostureLaterTicksTargetsOnly) {
  ASSERT_EQ(robot->tick(), FunctionResult::SUCCESS);
  // Gains and modes go out before the first reading is taken, and the targets come last, so the
  // joints already have their gains and modes when a target arrives.
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "set_gains", "set_control_modes", "states",
                                             "move_joints", "stop"}));
  // Gains as numeric arrays, the tick's own table; modes PD on the 23, NONE elsewhere.
  ASSERT_EQ(client.gains.size(), 1u);
  const Gains& g = client.gains[0];
  // The position and velocity loop gains stay unset; the set-up carries the PD pair alone.
  EXPECT_FALSE(g.position_control_kp || g.velocity_control_kp || g.velocity_control_ki);
  ASSERT_TRUE(g.pd_control_kp && g.pd_control_kp->is_ndarray());
  const Eigen::VectorXd kp = g.pd_control_kp->to_vector();
  const Eigen::VectorXd kd = g.pd_control_kd->to_vector();
  // Spot checks across the table. Indices 22 and 31 are undriven joints, so the table holds gains
  // for them too even though their mode is NONE.
  EXPECT_EQ(kp[0], 251.625);
  EXPECT_EQ(kd[0], 14.72);
  EXPECT_EQ(kp[12], 362.52);
  EXPECT_EQ(kd[4], 0.6);
  EXPECT_EQ(kp[22], 112.06);
  EXPECT_EQ(kd[31], 0.5);
  ASSERT_EQ(client.modes.size(), 1u);
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(client.modes[0][static_cast<std::size_t>(i)],
              kUndriven.contains(i) ? ControlMode::NONE : ControlMode::PD)
        << i;
  }
  // The controller's switch-on tick answers the measured positions: the 23 joints go to where
  // they are, the other nine to 0.0 degrees, at once.
  ASSERT_EQ(client.targets.size(), 1u);
  EXPECT_EQ(client.durations[0], 0.0);
  // Joint 14 is expected at 24.0, joint 15 at 0.0 and joint 18 at 28.0: the offset follows the
  // whole-body index, not the position among the driven joints.
  for (int i = 0; i < 32; ++i) {
    EXPECT_NEAR(client.targets[0][i], kUndriven.contains(i) ? 0.0 : 10.0 + i, 1e-12) << i;
  }

  calls.clear();
  ASSERT_EQ(robot->tick(), FunctionResult::SUCCESS);
  // The set-up belongs to the first tick of a model; repeating it here would show as extra
  // set_gains and set_control_modes entries.
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "states", "move_joints", "stop"}));
  for (const int i : kUndriven) EXPECT_EQ(client.targets[1][i], 0.0);
}

TEST_F(NohlaStandClientTick, ANewModelSendsTheSetUpAgainAMissingReadingEndsTheTick) {
  robot->tick();
  // Putting the stage back to STAGE_INIT stands in for a freshly built model. The set-up must
  // follow the model's stage; a flag kept in the tick that is set once would not send the gains
  // again.
  model->stage = velmora_core::AlgorithmStage::STAGE_INIT;
  calls.clear();
  robot->tick();
  // Entry 0 is the start handler, so the set-up is the next call.
  EXPECT_EQ(calls.at(1), "set_gains");

  // Nothing published yet: the error ends the tick and reaches the task manager.
  client.readings = RobotStates{};
  calls.clear();
  velmora_test::LogCapture log;
  // The lookup error does not escape robot->tick(): it turns into FAIL and a log line that carries
  // the task id and the name of the absent reading.
  EXPECT_EQ(robot->tick(), FunctionResult::FAIL);
  EXPECT_NE(log.text().find("task 1020 failed: 'joint/position'"), std::string::npos) << log.text();
  EXPECT_EQ(calls.back(), "states");  // nothing sent, no stop handler
}

// The same tick through the real client: the set-up queries, then the whole-body position
// command in radians on the server's joint command key.
TEST(NohlaStandClientTickThroughTheClient, ReachesTheServersKeysInRadians) {
  // The process id keeps the key namespace different between test processes that run at the same
  // time on one machine.
  velmora_test::FakeRobotServer server("nohla" + std::to_string(::getpid()));
  // Echoes the request value back, which is enough of a reply for the client's set-up query to
  // complete.
  server.on("/control/gains", [](const auto& r) {
    return velmora_test::FakeRobotServer::Answer{{r.value()}, {}};
  });
  server.on("/control/modes", [](const auto& r) {
    return velmora_test::FakeRobotServer::Answer{{r.value()}, {}};
  });
  velmora_qvx_client::RobotClient client({.namespace_ = server.ns(),
                                          .server_ip = "127.0.0.1",
                                          .port = server.port(),
                                          .query_timeout = 3000ms,
                                          .long_query_timeout = 3000ms});
  Eigen::VectorXd position = Eigen::VectorXd::Constant(32, 30.0);
  // Publishing is repeated because a sample sent before the subscription is established would be
  // lost. Each round waits up to 10 ms, so the loop gives up after about five seconds and the
  // assertion below reports it.
  for (int i = 0; i < 500 && !client.wait_for_states(10ms); ++i) {
    server.publish("/joint/position", NdArray::from_vector(position));
    server.publish("/joint/velocity", NdArray::from_vector(Eigen::VectorXd::Zero(32)));
  }
  ASSERT_TRUE(client.wait_for_states(10ms));
  // The wait above can end with the position alone, while the tick needs the velocity as well, so
  // it is published until the client holds it.
  while (!client.states().find("joint", "velocity")) {
    server.publish("/joint/velocity", NdArray::from_vector(Eigen::VectorXd::Zero(32)));
    std::this_thread::sleep_for(5ms);
  }

  auto robot = velmora_core::RobotTORVI::create<TaskTestRobot>();
  robot->control_period = 0.01;
  // The first slot, for the legacy tick, stays empty. The task is added as ZENOH below, so the
  // client tick is the one needed.
  robot->task_ticks.bind(menu::TaskMenuQV1::TASK_NOHLA_STAND,
                         {{}, stand::task_nohla_stand_client_tick(client)});
  stand::add_task_nohla_stand(*robot, robot->task_ticks, TaskFunctionType::ZENOH);
  robot->set_task_command(menu::TaskMenuQV1::TASK_NOHLA_STAND);
  // The queryables need a moment to reach the client; a set-up without a reply throws.
  for (int attempt = 0;; ++attempt) {
    try {
      ASSERT_EQ(robot->tick(), FunctionResult::SUCCESS);
      break;
    } catch (const velmora_qvx::sdk::VelmoraTimeoutError&) {
      // Attempts 0, 1 and 2 may time out and are tried again; a timeout on attempt 3 fails the
      // test.
      ASSERT_LT(attempt, 3);
    }
  }
  // The tick returns without waiting for the command to arrive, so the server side has to wait for
  // the sample before reading it.
  ASSERT_TRUE(server.wait_for_samples(1, 3s));
  const auto queries = server.queries();
  ASSERT_GE(queries.size(), 2u);
  // Counted from the end, because timed-out attempts may have left earlier queries in the list.
  // The last two are the set-up that succeeded, gains first and then modes.
  EXPECT_EQ(queries[queries.size() - 2].key, server.ns() + "/control/gains");
  EXPECT_EQ(queries.back().key, server.ns() + "/control/modes");
  const auto sample = server.samples().front();
  EXPECT_EQ(sample.key, server.ns() + "/control/joints/position");
  const Eigen::VectorXd sent = sample.value().to_vector();
  // The reading was 30.0 degrees and the first tick answers the measured pose, so about 0.5236 rad
  // must be on the wire. Joint 15 is undriven and gets 0.0.
  EXPECT_NEAR(sent[0], 30.0 / kDeg, 1e-12);
  EXPECT_EQ(sent[15], 0.0);
}

}  // namespace
}  // namespace velmora_qvx::task::qv1::nohla
