// The robot client as the demonstrations' robot, against a stand-in server on loopback: an
// upper-body move reaches the server's impedance key as a whole-robot target whose legs are the
// measured positions.
#include <unistd.h>

#include <gtest/gtest.h>

#include <numbers>
#include <optional>

#include "support/fake_robot_server.hpp"
#include "velmora_qvx/demo/impedance_demos.hpp"
#include "velmora_qvx/sdk/core/ndarray.hpp"
#include "velmora_qvx_client/robot_client.hpp"

namespace {

using namespace std::chrono_literals;
using velmora_qvx::sdk::NdArray;
using velmora_qvx::sdk::Value;
using velmora_test::FakeRobotServer;

// The client reports radians while the server publishes degrees, so this covers the unit
// conversion as well as the joining of 12 measured leg joints with 20 commanded ones.
TEST(RobotClientDemoRobot, UpperBodyMoveIsAWholeRobotImpedanceTarget) {
  FakeRobotServer server("demo" + std::to_string(::getpid()));
  server.on("/control/enable", Value("OK"));
  velmora_qvx_client::RobotClient client(
      velmora_qvx_client::RobotClientSettings{.namespace_ = server.ns(),
                                              .server_ip = "127.0.0.1",
                                              .port = server.port(),
                                              .query_timeout = 3000ms,
                                              .long_query_timeout = 5000ms});
  // Joint i sits at i degrees, so a swapped or shifted joint changes the result.
  Eigen::VectorXd position_deg = Eigen::VectorXd::LinSpaced(32, 0.0, 31.0);
  bool received = false;
  // Publishing is repeated because a sample sent before the client's subscription is in place can
  // be lost. A reported state alone is not enough; the values must match too.
  for (int i = 0; i < 300 && !received; ++i) {
    server.publish("/joint/position", NdArray::from_vector(position_deg));
    received = client.wait_for_states(20ms) &&
               client.joint_positions().isApprox(position_deg * std::numbers::pi / 180.0);
  }
  ASSERT_TRUE(received);

  velmora_qvx::demo::RobotClientDemoRobot robot(client);
  const Eigen::VectorXd target = Eigen::VectorXd::Constant(20, 0.5);
  robot.move_upper_body_gravity_compensation(target);
  // Delivery is asynchronous, and front() below needs at least one sample.
  ASSERT_TRUE(server.wait_for_samples(1, 3s));
  const auto sample = server.samples().front();
  EXPECT_EQ(sample.key, server.ns() + "/control/impedance");
  const Value value = sample.value();
  ASSERT_NE(value.find("position"), nullptr);
  const Eigen::VectorXd sent = value.find("position")->as_ndarray().to_vector();
  ASSERT_EQ(sent.size(), 32);
  // The legs went through a degree conversion and are compared approximately; the commanded part
  // must arrive unchanged.
  EXPECT_TRUE(sent.head(12).isApprox(position_deg.head(12) * std::numbers::pi / 180.0));
  EXPECT_EQ(sent.tail(20), target);

  // One entry short of the 20 upper-body joints is refused.
  EXPECT_THROW(robot.move_upper_body_gravity_compensation(Eigen::VectorXd::Zero(19)),
               std::invalid_argument);
}

}  // namespace
