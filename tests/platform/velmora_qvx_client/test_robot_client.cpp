/*
 * Runs a real RobotClient against an in-process fake server and checks both directions of the
 * traffic. Handlers registered with on() decide the replies, and the fake records incoming queries
 * and published samples, which the tests decode and compare with what the caller passed in. Those
 * records grow until clear() is called, so sample counts include earlier commands of the same
 * test. Joint states travel the other way: the fake publishes them in degrees and the client's
 * joint accessors give radians. Tests of refused settings, the namespace variable and the pose
 * conversion need no server.
 */
#include "velmora_qvx_client/robot_client.hpp"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <Eigen/Geometry>

#include "support/eventually.hpp"
#include "support/fake_robot_server.hpp"
#include "velmora_qvx/sdk/core/exceptions.hpp"
#include "velmora_qvx/sdk/core/key_error.hpp"
#include "velmora_qvx/sdk/core/msgpack_numpy.hpp"
#include "velmora_qvx/sdk/sdk.hpp"
#include "velmora_qvx_client/utils.hpp"

namespace velmora_qvx_client {
namespace {

using namespace std::chrono_literals;
using velmora_qvx::sdk::NdArray;
using velmora_test::FakeRobotServer;
using Answer = FakeRobotServer::Answer;
using Received = FakeRobotServer::Received;

// The SDK name and the client library's name must stay one type, so code written against either
// can pass clients to the other.
static_assert(std::is_same_v<velmora_qvx::sdk::RobotClient, RobotClient>);

// Degrees in one radian, about 57.3: dividing by it turns published degrees into the radians the
// client works in.
constexpr double kDeg = 180.0 / std::numbers::pi;

// Eigen::Map views the list's own storage, which is valid for the length of this call.
Value vec(std::initializer_list<double> v) {
  return NdArray::from_vector(
      Eigen::Map<const Eigen::VectorXd>(v.begin(), static_cast<Eigen::Index>(v.size())));
}

// The server's own namespace and port go in, so the client finds this fake and no other.
RobotClientSettings settings_for(const FakeRobotServer& server) {
  return {.namespace_ = server.ns(),
          .server_ip = "127.0.0.1",
          .port = server.port(),
          .query_timeout = 3000ms,
          .long_query_timeout = 5000ms};
}

// A fake server and a client connected to it; queries reach the fake once its queryable has
// propagated, which the fixture waits for.
class RobotClientTest : public ::testing::Test {
 protected:
  // The process id in the namespace keeps test processes running side by side from answering each
  // other. The handler for /robot/info has to be registered before the loop below, which uses that
  // query as its probe.
  RobotClientTest() : server_("rc" + std::to_string(::getpid())) {
    server_.on("/robot/info", Value(Value::Map{{Value("robot"), Value("sim")}}));
    client_.emplace(settings_for(server_));
    // A query sent before the queryable has propagated ends in a timeout, so timeouts are retried
    // for up to 10 s. An exception of another type leaves the constructor at once.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      try {
        client_->robot_info();
        break;
      } catch (const velmora_qvx::sdk::VelmoraTimeoutError&) {
        // Past the deadline the timeout itself is rethrown, so the failure shows its real cause.
        if (std::chrono::steady_clock::now() > deadline) throw;
      }
    }
    // Drops the probe queries; tests that index queries() from 0 would otherwise see /robot/info
    // first.
    server_.clear();
  }

  // Publishes the joint states until the client has them.
  void publish_states(const Eigen::VectorXd& position_deg) {
    // Publishing is repeated because a sample sent before the subscription is in place is lost.
    // With 20 ms of waiting per round, 200 rounds give up after about 4 s.
    for (int i = 0; i < 200; ++i) {
      server_.publish("/joint/position", NdArray::from_vector(position_deg));
      // Velocity is twice the position, so a reading taken from the wrong key shows up in the
      // comparison.
      server_.publish("/joint/velocity", NdArray::from_vector(position_deg * 2.0));
      server_.publish("/imu/quat", vec({0.0, 0.0, 0.0, 1.0}));
      if (client_->wait_for_states(20ms)) {
        const RobotStates states = client_->states();
        const auto* p = states.find("joint", "position");
        // Comparing the values, not just their presence, keeps older states from ending the wait
        // early.
        if (states.find("imu", "quat") && p && p->isApprox(position_deg)) return;
      }
    }
    // FAIL returns from this helper alone, which is why it is void; the calling test continues.
    FAIL() << "the client never received the states";
  }

  // Samples received on the joint command keys, waiting for `n` of them.
  std::vector<Received> commands(std::size_t n) {
    // A missed wait is a non-fatal failure and the list may then be shorter than n, so callers
    // assert the size before indexing. The result holds all samples since the last clear(), not
    // just the new ones.
    EXPECT_TRUE(server_.wait_for_samples(n, 3s));
    return server_.samples();
  }

  // Declared before the client, hence destroyed after it: the client closes while its server still
  // exists.
  FakeRobotServer server_;
  // Optional because the client is built in the constructor's body, after the first handler is
  // registered.
  std::optional<RobotClient> client_;
};

TEST_F(RobotClientTest, StatesArriveAsPublishedAndJointReadingsInRadians) {
  // Nothing has been published yet, and a missing reading is an error, not an empty vector.
  EXPECT_THROW(client_->joint_positions(), velmora_qvx::sdk::KeyError);
  Eigen::VectorXd deg = Eigen::VectorXd::LinSpaced(32, -90.0, 90.0);
  publish_states(deg);

  const RobotStates states = client_->states();
  EXPECT_TRUE(states.at("joint", "position").isApprox(deg));  // degrees, as published
  EXPECT_TRUE(states.at("imu", "quat").isApprox(Eigen::Vector4d(0, 0, 0, 1)));
  ASSERT_GE(states.entries().size(), 3u);
  EXPECT_EQ(states.entries()[0].type + "/" + states.entries()[0].name, "joint/position");
  EXPECT_THROW(states.at("base", "estimate_xyz"), velmora_qvx::sdk::KeyError);

  // The last of the 32 evenly spaced values is 90 degrees, which is pi/2.
  EXPECT_DOUBLE_EQ(client_->joint_positions()[31], std::numbers::pi / 2);
  EXPECT_TRUE(client_->joint_velocity().isApprox(deg * 2.0 / kDeg));
  // Current was never published, so it stays missing although other joint readings have arrived.
  EXPECT_THROW(client_->joint_current(), velmora_qvx::sdk::KeyError);
}

// Each service: the key it asks, the payload it sends, and what it makes of the reply.
TEST_F(RobotClientTest, ServicesAskTheServersKeysWithItsPayloads) {
  const Value ok("OK");
  const Value status(Value::Map{{Value("status"), Value("OK")}});
  server_.on("/control/enable", ok);
  server_.on("/control/set_home", status);
  server_.on("/control/reboot", status);
  // Echoes a request that has a payload and answers a bare read with an empty map, so the return
  // value of set_gains shows what was sent.
  server_.on("/control/gains", [](const Received& r) {
    return Answer{{r.payload ? r.value() : Value(Value::Map{})}, {}};
  });
  // Same echo for the modes; a bare read gets 32 nines.
  server_.on("/control/modes", [](const Received& r) {
    return Answer{{r.payload ? r.value() : Value(Value::Array(32, Value(9)))}, {}};
  });
  const Eigen::Matrix4d pose = (Eigen::Affine3d(Eigen::Translation3d(0.1, 0.2, 0.3)) *
                                Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()))
                                   .matrix();
  server_.on("/tf/list", Value(Value::Array{Value("base"), Value("base_link")}));
  server_.on("/tf/base_link", Value(NdArray::from_matrix(pose)));
  // The inverse pose tells this reply apart from that of /tf/base_link, so asking the wrong key
  // would fail the comparison.
  server_.on("/tf/base_link/left_end_effector_link", Value(NdArray::from_matrix(pose.inverse())));
  server_.on("/forward_kinematics",
             Value(Value::Array{NdArray::from_matrix(pose), NdArray::from_matrix(pose)}));
  server_.on("/inverse_kinematics",
             Value(NdArray::from_vector(Eigen::VectorXd::Constant(32, 0.25))));
  // The reply nests three deep: an outer list, a list of points in it, and for each point a pair
  // of 7-vectors. Hence movej[0][0].first[6] below is 0.1.
  server_.on("/control/movej", Value(Value::Array{Value(Value::Array{Value(Value::Array{
                                   NdArray::from_vector(Eigen::VectorXd::Constant(7, 0.1)),
                                   NdArray::from_vector(Eigen::VectorXd::Zero(7))})})}));
  server_.on("/control/movel",
             Value(Value::Array{NdArray::from_vector(Eigen::VectorXd::Zero(32)),
                                NdArray::from_vector(Eigen::VectorXd::Ones(32))}));

  client_->set_enable(true);
  client_->set_enable(false);
  client_->calibrate_sensors();
  client_->reboot();
  const Value gains_read = client_->gains();
  const Value gains_set =
      client_->set_gains({.pd_control_kp = Value(Eigen::VectorXd::Constant(32, 200.0)),
                          .pd_control_kd = Value(Value::Array(32, Value(11.0)))});
  const std::vector<ControlMode> modes(32, ControlMode::PD);
  const Value modes_set = client_->set_control_modes(modes);
  EXPECT_EQ(client_->tf_list(), (std::vector<std::string>{"base", "base_link"}));
  EXPECT_TRUE(client_->tf("base_link").isApprox(pose));
  EXPECT_TRUE(client_->tf("base_link", "left_end_effector_link", Eigen::VectorXd::Zero(32))
                  .isApprox(pose.inverse()));
  const auto fk = client_->forward_kinematics({"left_arm", "right_arm"});
  ASSERT_EQ(fk.size(), 2u);
  EXPECT_TRUE(fk[1].isApprox(pose));
  Eigen::VectorXd target7(7);
  target7 << 0.3, 0.2, 0.1, 0, 0, 0, 1;
  // The second chain has no target; its place must still be sent so that targets line up with
  // chain_names.
  const Eigen::VectorXd ik =
      client_->inverse_kinematics({.chain_names = {"left_arm", "right_arm"},
                                   .targets = {Eigen::MatrixXd(target7), std::nullopt},
                                   .convergence_threshold = 1e-5,
                                   .dt = 0.01});
  EXPECT_TRUE(ik.isApprox(Eigen::VectorXd::Constant(32, 0.25)));
  velmora_qvx::sdk::MovejMsg movej_request;
  movej_request.sides = {"left"};
  movej_request.positions = {NdArray::from_vector(Eigen::VectorXd::Zero(7))};
  const auto movej = client_->movej(movej_request);
  ASSERT_EQ(movej.size(), 1u);
  ASSERT_EQ(movej[0].size(), 1u);
  EXPECT_DOUBLE_EQ(movej[0][0].first[6], 0.1);
  velmora_qvx::sdk::MovelMsg movel_request;
  movel_request.sides = {"right"};
  movel_request.start_poses = {NdArray::from_vector(target7)};
  movel_request.end_poses = {NdArray::from_vector(target7)};
  const auto path = client_->movel(movel_request);
  ASSERT_EQ(path.size(), 2u);
  EXPECT_DOUBLE_EQ(path[1][31], 1.0);

  // Queries are recorded in the order they were asked, so q[i] below belongs to the i-th call
  // above.
  const auto q = server_.queries();
  std::vector<std::string> keys;
  for (const auto& r : q) keys.push_back(r.key.substr(server_.ns().size()));
  EXPECT_EQ(keys,
            (std::vector<std::string>{"/control/enable", "/control/enable", "/control/set_home",
                                      "/control/reboot", "/control/gains", "/control/gains",
                                      "/control/modes", "/tf/list", "/tf/base_link",
                                      "/tf/base_link/left_end_effector_link", "/forward_kinematics",
                                      "/inverse_kinematics", "/control/movej", "/control/movel"}));
  ASSERT_EQ(q.size(), keys.size());
  // "ON" and "OFF" as MessagePack text.
  EXPECT_EQ(*q[0].payload, (std::vector<std::uint8_t>{0xa2, 'O', 'N'}));
  // The header byte of a short MessagePack string is 0xa0 plus its length: 0xa3 for three
  // characters.
  EXPECT_EQ(*q[1].payload, (std::vector<std::uint8_t>{0xa3, 'O', 'F', 'F'}));
  EXPECT_FALSE(q[2].payload);  // set home and reboot carry nothing
  EXPECT_FALSE(q[3].payload);
  EXPECT_FALSE(q[4].payload);  // a read of the gains carries nothing
  // Only the given gains, in the server's order; an array stays an array, a list a list.
  const Value gains_request = q[5].value();
  const auto& gains = gains_request.as_map();
  ASSERT_EQ(gains.size(), 2u);
  EXPECT_EQ(gains[0].first, Value("pd_control_kp"));
  EXPECT_TRUE(gains[0].second.is_ndarray());
  EXPECT_EQ(gains[1].first, Value("pd_control_kd"));
  EXPECT_EQ(gains[1].second, Value(Value::Array(32, Value(11.0))));
  // The handler echoed the request, so the returned value must equal the recorded payload.
  EXPECT_EQ(gains_set, q[5].value());
  EXPECT_EQ(q[6].value(), Value(Value::Array(32, Value(9))));  // modes as plain integers
  EXPECT_EQ(modes_set, q[6].value());
  // The joint vector given to tf() travels as the query's payload.
  EXPECT_TRUE(q[9].value().is_ndarray());
  const Value fk_value = q[10].value();
  const auto& fk_request = fk_value.as_map();
  ASSERT_EQ(fk_request.size(), 1u);  // no "q" when none is given
  EXPECT_EQ(fk_request[0].second, Value(Value::Array{Value("left_arm"), Value("right_arm")}));
  // Kept in a local because find() returns a pointer into the value; a temporary would be gone by
  // the next line.
  const Value ik_request = q[11].value();
  const auto& targets = ik_request.find("targets")->as_array();
  ASSERT_EQ(targets.size(), 2u);
  ASSERT_TRUE(targets[0].is_ndarray());  // the server refuses plain lists
  // The 7x1 matrix the caller gave goes out as a one-dimensional array.
  EXPECT_EQ(targets[0].as_ndarray().shape(), (std::vector<std::size_t>{7}));
  EXPECT_TRUE(targets[1].is_nil());
  EXPECT_EQ(*ik_request.find("convergence_threshold"), Value(1e-5));
  EXPECT_EQ(*ik_request.find("dt"), Value(0.01));
  // A field the caller left unset is absent from the request, not sent as nil or false.
  EXPECT_EQ(ik_request.find("move"), nullptr);
  EXPECT_EQ(*q[12].value().find("sides"), Value(Value::Array{Value("left")}));
  EXPECT_EQ(*q[13].value().find("sides"), Value(Value::Array{Value("right")}));
}

TEST_F(RobotClientTest, ErrorRepliesAndSilenceReachTheCaller) {
  // An Answer holds ordinary replies first and error replies second; this one has just an error.
  server_.on("/control/enable", [](const Received&) { return Answer{{}, {"Invalid value on."}}; });
  server_.on("/control/modes", [](const Received&) { return Answer{}; });  // no reply at all
  // Sends a solution and then an error, whatever the request holds. The client must not return on
  // the first reply.
  server_.on("/inverse_kinematics", [](const Received&) {
    return Answer{{Value(NdArray::from_vector(Eigen::VectorXd::Zero(32)))},
                  {"Failed to get inverse kinematics: velocity_scaling_factor must be > 0"}};
  });

  // Written as try and catch because the text is checked as well as the type.
  try {
    client_->set_enable(true);
    FAIL() << "no error";
  } catch (const ServiceError& e) {
    EXPECT_STREQ(e.what(), "Invalid value on.");  // the server's text, unchanged
  }
  EXPECT_THROW(client_->control_modes(), velmora_qvx::sdk::VelmoraTimeoutError);
  // The same silence through the raw query, with its own 200 ms limit, gives the same exception
  // type.
  EXPECT_THROW(client_->query("/control/modes", std::nullopt, 200ms),
               velmora_qvx::sdk::VelmoraTimeoutError);
  // A move that fails after its solution was sent.
  EXPECT_THROW(client_->inverse_kinematics({.chain_names = {"left_arm"},
                                            .targets = {std::nullopt},
                                            .move = true,
                                            .velocity_scaling_factor = 0.0}),
               ServiceError);
}

TEST_F(RobotClientTest, JointCommandsGoOutOnTheirTypesKeyAsGiven) {
  const Value position(NdArray::from_vector(Eigen::VectorXd::Constant(32, 0.5)));
  const Value current(Value::Array(32, Value(1.5)));
  client_->control_joints("position", position);
  client_->control_joints("current", current);
  auto got = commands(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].key, server_.ns() + "/control/joints/position");
  EXPECT_EQ(got[0].value(), position);
  EXPECT_EQ(got[1].key, server_.ns() + "/control/joints/current");
  EXPECT_EQ(got[1].value(), current);  // a list stays a list

  // Refused before anything leaves.
  EXPECT_THROW(client_->control_joints("Position", position), std::invalid_argument);
  // Neither a list nor an array, so it cannot be a joint command.
  EXPECT_THROW(client_->control_joints("position", Value("x")), std::invalid_argument);
  Eigen::VectorXd nan = Eigen::VectorXd::Zero(32);
  nan[3] = std::nan("");
  EXPECT_THROW(client_->control_joints("velocity", Value(nan)), std::invalid_argument);
  EXPECT_THROW(client_->move_joints(ControlGroup::ALL, nan), std::invalid_argument);
  // The whole body is 32 joints; one too few is refused, not padded.
  EXPECT_THROW(client_->move_joints(ControlGroup::ALL, Eigen::VectorXd::Zero(31)),
               std::invalid_argument);

  const velmora_qvx::sdk::GravityCompensationMsg impedance{
      NdArray::from_vector(Eigen::VectorXd::Zero(32)), std::nullopt, std::nullopt};
  client_->control_impedance(impedance);
  // Waits for the two earlier commands plus this one. A count of exactly three also shows that the
  // refused calls above sent nothing.
  got = commands(3);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(got.back().key, server_.ns() + "/control/impedance");
  EXPECT_EQ(got.back().value(), impedance.to_value());
}

TEST_F(RobotClientTest, MoveJointsSendsWholeBodyPositionsInRadians) {
  Eigen::VectorXd measured_deg = Eigen::VectorXd::Constant(32, 10.0);
  // Must come before the first move: with no command sent yet, the joints outside the group are
  // filled from these measurements.
  publish_states(measured_deg);

  // A group moves alone; the other joints hold where they were measured.
  client_->move_joints(ControlGroup::HEAD, Eigen::Vector3d(0.1, 0.2, 0.3));
  auto got = commands(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].key, server_.ns() + "/control/joints/position");
  Eigen::VectorXd expected = measured_deg / kDeg;
  // The head is joints 15 to 17; the others stay at 10 degrees, about 0.1745 rad.
  expected.segment(15, 3) << 0.1, 0.2, 0.3;
  EXPECT_TRUE(got[0].value().to_vector().isApprox(expected));

  // Degrees for the whole body; from now on the last command is the base.
  client_->move_joints(ControlGroup::ALL, Eigen::VectorXd::Constant(32, 90.0), 0.0, false,
                       AngleUnit::kDegrees);
  const std::vector<int> wrist{23};
  client_->move_joints(wrist, Eigen::VectorXd::Constant(1, -0.5));
  got = commands(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(
      got[1].value().to_vector().isApprox(Eigen::VectorXd::Constant(32, std::numbers::pi / 2)));
  // The measured joints still read 10 degrees, so pi/2 here proves that the base was the last
  // command and not the measurement.
  Eigen::VectorXd after = Eigen::VectorXd::Constant(32, std::numbers::pi / 2);
  after[23] = -0.5;
  EXPECT_TRUE(got[2].value().to_vector().isApprox(after));

  // Interpolated: a command every 5 ms from the last command to the target, on the line and
  // ending on it. The commands' publisher drops one the connection cannot take at once (a loaded
  // machine): a few of the 20 may be missing, none may be added.
  server_.clear();
  // From -0.5 to 0.5 in 0.1 s at 5 ms a command makes 20 steps of 0.05 rad.
  client_->move_joints(wrist, Eigen::VectorXd::Constant(1, 0.5), 0.1, true);
  // Samples arrive asynchronously, so the test polls until the exact target has come in before
  // counting.
  EXPECT_TRUE(velmora_test::eventually([&] {
    const auto sent = server_.samples();
    return !sent.empty() && sent.back().value().to_vector()[23] == 0.5;
  }));
  got = server_.samples();
  EXPECT_LE(got.size(), 20u);
  EXPECT_GE(got.size(), 15u);
  // Starts at the previous command. The strict comparison below rejects repeated commands and a
  // resend of the starting point.
  double previous = -0.5;
  for (const auto& sample : got) {
    const double v = sample.value().to_vector()[23];
    EXPECT_GT(v, previous);
    // Counts steps from the start: -0.45 gives 1 and 0.5 gives 20. A whole number means the sample
    // is on the line, even if neighbours were dropped.
    const double steps_along = (v + 0.5) / 0.05;
    EXPECT_NEAR(steps_along, std::round(steps_along), 1e-9) << v;
    previous = v;
  }
  EXPECT_DOUBLE_EQ(previous, 0.5);

  // A background move is ended by the next move.
  server_.clear();
  // Uninterrupted, this would send 2000 commands; about ten fit in the 50 ms before the next move.
  client_->move_joints(wrist, Eigen::VectorXd::Constant(1, -0.5), 10.0, false);
  std::this_thread::sleep_for(50ms);
  client_->move_joints(wrist, Eigen::VectorXd::Constant(1, 0.25));
  std::this_thread::sleep_for(100ms);
  got = server_.samples();
  ASSERT_FALSE(got.empty());
  EXPECT_LT(got.size(), 40u);
  // The second sleep gives a background move that was still running time to send more. Its values
  // would be near 0.5, so ending on 0.25 shows that it stopped.
  EXPECT_DOUBLE_EQ(got.back().value().to_vector()[23], 0.25);
}

TEST(RobotClient, ConstructionRefusesBadNamespacesAndUnreachableServers) {
  RobotClientSettings s{
      .namespace_ = "", .server_ip = "127.0.0.1", .port = velmora_test::free_tcp_port()};
  // Nobody listens on this port either, so a value error instead of a connection error shows that
  // the namespace is checked before connecting.
  EXPECT_THROW(RobotClient{s}, velmora_qvx::sdk::VelmoraValueError);
  s.namespace_ = "qv/*";
  EXPECT_THROW(RobotClient{s}, velmora_qvx::sdk::VelmoraValueError);
  s.namespace_ = "robots/qv1";
  // A slash inside the namespace is allowed, so this one gets as far as the connection.
  EXPECT_THROW(RobotClient{s}, velmora_qvx::sdk::VelmoraConnectionError);  // nobody listens

  ::unsetenv("VELMORA_QVX_NAMESPACE");
  EXPECT_EQ(RobotClient::_retrieve_namespace(), "qv");
  ::setenv("VELMORA_QVX_NAMESPACE", "lab/qv1", 1);
  EXPECT_EQ(RobotClient::_retrieve_namespace(), "lab/qv1");
  ::setenv("VELMORA_QVX_NAMESPACE", "bad/**", 1);
  // An invalid variable falls back to the default, whereas the constructor throws on an invalid
  // namespace.
  EXPECT_EQ(RobotClient::_retrieve_namespace(), "qv");
  ::unsetenv("VELMORA_QVX_NAMESPACE");
}

// With z and w both sqrt(0.5) the rotation is 90 degrees about z: the x axis turns onto y, and the
// position fills the last column.
TEST(XyzquatToSe3, PositionThenScalarLastQuaternion) {
  const double s = std::sqrt(0.5);
  const Eigen::Matrix4d t = xyzquat_to_se3(std::vector<double>{1, 2, 3, 0, 0, s, s});
  Eigen::Matrix4d expected;
  expected << 0, -1, 0, 1,  //
      1, 0, 0, 2,           //
      0, 0, 1, 3,           //
      0, 0, 0, 1;
  EXPECT_TRUE(t.isApprox(expected, 1e-12));
  // An unnormalised quaternion gives the same rotation.
  Eigen::VectorXd pose(7);
  // (0, 0, 2, 2) has length sqrt(8); divided by it, z and w are sqrt(0.5) again.
  pose << 1, 2, 3, 0, 0, 2, 2;
  EXPECT_TRUE(xyzquat_to_se3(pose).isApprox(expected, 1e-12));
  EXPECT_THROW(xyzquat_to_se3(std::vector<double>{1, 2, 3, 0, 0, 0}), std::invalid_argument);
  // Six values are one short of a pose, and a quaternion of zeros has no length to normalise by;
  // both are refused.
  EXPECT_THROW(xyzquat_to_se3(std::vector<double>{1, 2, 3, 0, 0, 0, 0}), std::invalid_argument);
}

}  // namespace
}  // namespace velmora_qvx_client
