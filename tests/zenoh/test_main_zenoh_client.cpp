// The client process's task manager in this process: its tasks and keys, the two test texts
// every cycle, control samples that are only logged whatever they carry, and the nohla tasks'
// state on their own keys while they run; the test peer of those keys on the other side. The
// robot server is a stand-in on loopback, the networks are made by the test.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_robot_server.hpp"
#include "support/free_port.hpp"
#include "support/log_capture.hpp"
#include "support/test_networks.hpp"
#include "velmora_core/config.hpp"
#include "velmora_qvx/sdk/core/msgpack_numpy.hpp"
#include "velmora_qvx/zenoh/task_keys.hpp"
#include "velmora_qvx/zenoh/zd_main_zenoh_app.hpp"
#include "velmora_qvx/zenoh/zd_main_zenoh_client.hpp"

namespace velmora_qvx::zenoh {
namespace {

using namespace std::chrono_literals;
namespace zn = velmora_ffi::zenoh;
using velmora_qvx::sdk::NdArray;

// The prefix in capitals: every key must come out in small letters.
constexpr const char* kPrefix = "QV/Robot_Torvi";

class ClientRig : public ::testing::Test {
 protected:
  void SetUp() override {
    velmora_test::save_network(networks_.path() / "qv1" / "nohla" / "actor.pt",
                               velmora_test::constant_network(23, 0.2));
    velmora_test::save_network(networks_.path() / "qv1" / "nohla" / "encoder.pt",
                               velmora_test::constant_network(4, 0.0));
    ::setenv("VELMORA_QVX_NETWORKS_DIR", networks_.path().c_str(), 1);
    ::setenv("VELMORA_QVX_NAMESPACE", kPrefix, 1);
    for (const char* key : {"/control/gains", "/control/modes"}) {
      server_.on(key, [](const auto& r) {
        return velmora_test::FakeRobotServer::Answer{{r.value()}, {}};
      });
    }
    keys_endpoint_ = "tcp/127.0.0.1:" + std::to_string(velmora_test::free_tcp_port());
    load("QV1");
    publishing_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        server_.publish("/joint/position", NdArray::from_vector(Eigen::VectorXd::Zero(32)));
        server_.publish("/joint/velocity", NdArray::from_vector(Eigen::VectorXd::Zero(32)));
        server_.publish("/imu/quat", NdArray::from_vector(Eigen::Vector4d(0, 0, 0, 1)));
        server_.publish("/imu/angular_velocity", NdArray::from_vector(Eigen::Vector3d::Zero()));
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  void TearDown() override {
    publishing_ = {};
    velmora_core::gl_config().clear();
    ::unsetenv("VELMORA_QVX_NETWORKS_DIR");
    ::unsetenv("VELMORA_QVX_NAMESPACE");
  }
  void load(const std::string& robot) {
    velmora_core::gl_config().load_string(
        "robot: {name: " + robot + ", algorithm_period: 0.01}\n" +
        "zenoh_client: {server_ip: 127.0.0.1, server_port: " + std::to_string(server_.port()) +
        ", session: {listen: [\"" + keys_endpoint_ + "\"]}}\n");
  }
  // A client with its tasks and keys whose robot client has the published state.
  std::unique_ptr<MainZenohClient> make_client() {
    auto client = std::make_unique<MainZenohClient>();
    EXPECT_TRUE(client->client().wait_for_states(5s));
    while (!client->client().states().find("imu", "angular_velocity")) {
      std::this_thread::sleep_for(5ms);
    }
    return client;
  }
  // Runs the client's cycle for `duration` in a thread of its own.
  void run(MainZenohClient& client, std::chrono::milliseconds duration) {
    std::jthread loop([&](std::stop_token stop) { client.start(stop); });
    std::this_thread::sleep_for(duration);
  }
  ZenohSessionSettings peer_session() const { return {false, {}, {keys_endpoint_}}; }

  velmora_test::TempDir networks_{"zenoh_client_networks"};
  velmora_test::FakeRobotServer server_{kPrefix};
  std::string keys_endpoint_;
  std::jthread publishing_;
};

TEST_F(ClientRig, BuildsTheQv1TasksAndDeclaresEveryKeyInSmallLetters) {
  velmora_test::LogCapture log("INFO", "%v");
  auto client = make_client();
  EXPECT_EQ(client->control_period, 0.01);
  ASSERT_EQ(client->update_qvx_tasks(), FunctionResult::SUCCESS);
  EXPECT_EQ(client->task_qv1_none->get_key(), velmora_core::TaskMenuRobotBase::TASK_NONE);
  EXPECT_EQ(client->task_qv1_varden_control->get_key().value(), 1666);
  EXPECT_EQ(client->task_qv1_nohla_stand->get_name(), "task_qv1_nohla_stand");
  EXPECT_EQ(client->task_qv1_nohla_rl_walk->get_name(), "task_qv1_nohla_rl_walk");
  EXPECT_EQ(client->task_qv1_nohla_stand->model().dt, 0.01);
  ASSERT_EQ(client->update_qvx_communication(), FunctionResult::SUCCESS);
  const std::vector<std::string> subscribers{"qv/robot_torvi/task_manager/control",
                                             "qv/robot_torvi/task/control",
                                             "qv/robot_torvi/task/task_qv1_nohla_stand/control",
                                             "qv/robot_torvi/task/task_qv1_nohla_rl_walk/control"};
  const std::vector<std::string> publishers{"qv/robot_torvi/task_manager/state",
                                            "qv/robot_torvi/task/state",
                                            "qv/robot_torvi/task/task_qv1_nohla_stand/state",
                                            "qv/robot_torvi/task/task_qv1_nohla_rl_walk/state"};
  EXPECT_EQ(client->subscriber_keys(), subscribers);
  EXPECT_EQ(client->publisher_keys(), publishers);
  std::vector<std::string> expected;
  for (const auto& k : subscribers) expected.push_back("MainZenohClient subscriber: " + k);
  for (const auto& k : publishers) expected.push_back("MainZenohClient publisher: " + k);
  std::vector<std::string> lines;
  for (const auto& l : log.lines()) {
    if (l.starts_with("MainZenohClient ")) lines.push_back(l);
  }
  EXPECT_EQ(lines, expected);
}

TEST_F(ClientRig, CyclesTheTestTextsAndOnlyLogsWhatComesOnTheControlKeys) {
  auto client = make_client();
  client->update_qvx_tasks();
  client->update_qvx_communication();
  MainZenohApp peer(peer_session());
  peer.update_qvx_communication();
  // Outside input on the control keys: empty, binary, oversized, and a burst.
  auto stranger = zn::Session::open(peer_session().config());
  const auto control =
      stranger.declare_publisher("qv/robot_torvi/task/task_qv1_nohla_stand/control");
  std::this_thread::sleep_for(300ms);  // the sessions find each other

  velmora_test::LogCapture log("DEBUG", "%v");
  std::jthread peer_loop([&](std::stop_token stop) { peer.start(stop); });
  {
    std::jthread loop([&](std::stop_token stop) { client->start(stop); });
    const std::vector<std::uint8_t> binary{0x1b, '[', '2', 'J', 0x00, 0xff, '\n'};
    control.put(std::span<const std::uint8_t>(binary));
    control.put(std::string_view());
    control.put(std::string(100000, 'x'));
    for (int i = 0; i < 2000; ++i) control.put("burst");
    std::this_thread::sleep_for(1000ms);
  }
  peer_loop = {};
  const auto count = [&](std::string_view text) { return log.count(text); };
  // About 100 cycles a second, each putting both texts in order (fewer on a loaded machine).
  EXPECT_GT(count("MainZenohApp task_manager state callback: task_manager state test"), 20u);
  EXPECT_GT(count("MainZenohApp task state callback: task state test"), 20u);
  EXPECT_GT(count("MainZenohClient task_manager control callback: task_manager control test"), 20u);
  EXPECT_GT(count("MainZenohClient task control callback: task control test"), 20u);
  // One line per sample, escaped and bounded; the idle task stays the task, and no per-task
  // state goes out.
  EXPECT_EQ(count("MainZenohClient task control callback: \\x1b[2J\\x00\\xff\\n"), 1u);
  EXPECT_EQ(count("... (100000 bytes)"), 1u);
  EXPECT_GT(count("MainZenohClient task control callback: burst"), 1000u);
  for (const auto& line : log.lines()) {
    EXPECT_LT(line.size(), 400u);
  }
  EXPECT_EQ(client->task_state, velmora_core::TaskMenuRobotBase::TASK_NONE);
  EXPECT_EQ(count("task_qv1_nohla"), 0u);
}

TEST_F(ClientRig, ARunningNohlaTaskPutsItsStateOnItsOwnKeyAfterEveryTick) {
  auto client = make_client();
  client->update_qvx_tasks();
  client->update_qvx_communication();
  MainZenohApp peer(peer_session());
  peer.update_qvx_communication();
  std::this_thread::sleep_for(300ms);
  for (const auto& task :
       {std::static_pointer_cast<velmora_core::TaskBase>(client->task_qv1_nohla_stand),
        std::static_pointer_cast<velmora_core::TaskBase>(client->task_qv1_nohla_rl_walk)}) {
    SCOPED_TRACE(task->get_name());
    ASSERT_EQ(client->set_task_command(task->get_key()), FunctionResult::SUCCESS);
    // The previous task's last states may still be on their way to the peer: they reach it
    // before the capture starts.
    run(*client, 200ms);
    velmora_test::LogCapture log("DEBUG", "%v");
    run(*client, 1500ms);
    const std::string state =
        "MainZenohApp task state callback: {\"key\": " + std::to_string(task->get_key().value()) +
        ", \"name\": \"" + task->get_name() + "\"}";
    EXPECT_GT(log.count(state), 10u) << log.text().substr(0, 2000);
    const std::string other =
        task == client->task_qv1_nohla_stand ? "task_qv1_nohla_rl_walk" : "task_qv1_nohla_stand";
    EXPECT_EQ(log.count("\"name\": \"" + other + "\""), 0u);
    EXPECT_EQ(client->task_state, task->get_key());  // no tick failed
  }
  EXPECT_FALSE(server_.queries().empty());  // the set-up reached the server
}

TEST_F(ClientRig, Qv2HasOnlyTheFixedKeysAnUnknownRobotEndsTheProcess) {
  load("QV2");
  auto client = make_client();
  EXPECT_EQ(client->update_qvx_tasks(), FunctionResult::SUCCESS);
  EXPECT_FALSE(client->task_qv1_none);
  EXPECT_EQ(client->update_qvx_communication(), FunctionResult::SUCCESS);
  EXPECT_EQ(client->subscriber_keys(),
            (std::vector<std::string>{"qv/robot_torvi/task_manager/control",
                                      "qv/robot_torvi/task/control"}));
  run(*client, 50ms);  // cycles with nothing to run

  load("qv1");
  velmora_test::LogCapture log;
  EXPECT_THROW(client->update_qvx_tasks(), UnknownRobotType);
  EXPECT_EQ(log.count("MainZenohClient Unknown robot type"), 1u);
}

TEST(MainZenohApp, DeclaresTheOtherSideOfEveryKey) {
  velmora_test::LogCapture log("INFO", "%v");
  MainZenohApp peer(ZenohSessionSettings{false, {}, {}});
  EXPECT_EQ(peer.update_qvx_tasks(), FunctionResult::SUCCESS);
  EXPECT_EQ(peer.update_qvx_communication(), FunctionResult::SUCCESS);
  EXPECT_EQ(
      peer.subscriber_keys(),
      (std::vector<std::string>{"qv/robot_torvi/task_manager/state", "qv/robot_torvi/task/state",
                                "qv/robot_torvi/task/task_qv1_nohla_stand/state",
                                "qv/robot_torvi/task/task_qv1_nohla_rl_walk/state"}));
  EXPECT_EQ(peer.publisher_keys().at(2), "qv/robot_torvi/task/task_qv1_nohla_stand/control");
  EXPECT_EQ(log.lines().size(), 8u);
  EXPECT_EQ(log.lines().at(0), "MainZenohApp subscriber: qv/robot_torvi/task_manager/state");
  EXPECT_EQ(log.lines().at(4), "MainZenohApp publisher: qv/robot_torvi/task_manager/control");
}

// The parent's line for an error in its final wait: the prefix with one space, then the error's
// text escaped, so an error that carries outside input cannot break the log into lines.
TEST(MainProgramException, OneSpaceThenTheEscapedText) {
  velmora_test::LogCapture log("ERROR", "%v");
  log_main_program_exception(std::runtime_error("bad\nline\x1b[2J"));
  EXPECT_EQ(log.text(), "main program exception: bad\\nline\\x1b[2J\n");
}

}  // namespace
}  // namespace velmora_qvx::zenoh
