// velmora-freedrag against a stand-in robot server on loopback: it saves the server's modes and
// gains, switches the upper body into the mixed mode, streams gravity currents, and when it is
// interrupted (Ctrl-C) holds the posture and puts the saved gains and modes back before it ends.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>

#include <gtest/gtest.h>

#include "sdk/kinematics/kinematics_fixtures.hpp"
#include "support/child_process.hpp"
#include "support/fake_robot_server.hpp"
#include "velmora_qvx/sdk/core/ndarray.hpp"

namespace {

using namespace std::chrono_literals;
using velmora_qvx::sdk::NdArray;
using velmora_qvx::sdk::Value;
using velmora_test::FakeRobotServer;
using Answer = FakeRobotServer::Answer;
using Received = FakeRobotServer::Received;

constexpr double kDeg = 180.0 / std::numbers::pi;

Value saved_gains() {
  Value::Map map;
  for (const char* name : {"position_control_kp", "velocity_control_kp", "velocity_control_ki",
                           "pd_control_kp", "pd_control_kd"}) {
    map.emplace_back(Value(name), Value(NdArray::from_vector(Eigen::VectorXd::Constant(32, 7.0))));
  }
  return Value(std::move(map));
}

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(FreeDragProgram, InterruptedItHoldsThePostureAndPutsTheServersGainsAndModesBack) {
  FakeRobotServer server("fd" + std::to_string(::getpid()));
  server.on("/control/enable", Value("OK"));
  server.on("/control/modes", [](const Received& r) {
    return Answer{{r.payload ? r.value() : Value(Value::Array(32, Value(9)))}, {}};
  });
  server.on("/control/gains", [](const Received& r) {
    return Answer{{r.payload ? r.value() : saved_gains()}, {}};
  });

  // The server's published state: an arm held out, degrees as the server publishes them.
  Eigen::VectorXd position_deg = Eigen::VectorXd::Zero(32);
  position_deg[18] = -40.0;
  position_deg[21] = -50.0;
  std::atomic<bool> publishing{true};
  std::thread publisher([&] {
    while (publishing) {
      server.publish("/joint/position", NdArray::from_vector(position_deg));
      server.publish("/joint/velocity", NdArray::from_vector(Eigen::VectorXd::Zero(32)));
      server.publish("/joint/current", NdArray::from_vector(Eigen::VectorXd::Zero(32)));
      std::this_thread::sleep_for(5ms);
    }
  });

  const auto config =
      std::filesystem::temp_directory_path() / ("freedrag-" + std::to_string(::getpid()) + ".yaml");
  {
    std::ofstream out(config);
    out << "robot_config:\n  robot_name: QV1T1\n  root_joint_type: fixed\n  joint_names:\n";
    for (const auto& name : velmora_qvx::sdk::testing::kQv1JointNames)
      out << "    - " << name << "\n";
  }

  velmora_test::ChildProcess program(
      VELMORA_FREEDRAG_PROGRAM,
      {"--config", config.string(), "--namespace", server.ns(), "--server-ip", "127.0.0.1",
       "--port", std::to_string(server.port())});
  ASSERT_TRUE(program.wait_for_out(
      [](const std::string& out) { return out.find("Free drag on") != std::string::npos; }, 20s))
      << program.err();
  ASSERT_TRUE(server.wait_for_samples(20, 10s));
  program.signal(SIGINT);
  EXPECT_EQ(program.wait(20s), 0) << program.err();
  publishing = false;
  publisher.join();
  std::filesystem::remove(config);

  // The queries in order: read modes and gains, enable, set the mixed modes and gains, and at
  // the end set the saved gains and modes back.
  std::vector<std::string> keys;
  std::vector<Received> queries = server.queries();
  for (const auto& q : queries) keys.push_back(q.key.substr(server.ns().size()));
  ASSERT_GE(keys.size(), 7u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 5),
            (std::vector<std::string>{"/control/modes", "/control/gains", "/control/enable",
                                      "/control/modes", "/control/gains"}));
  const auto mixed = queries[3].value().to_vector();
  EXPECT_EQ(mixed[18], 1.0);  // CURRENT
  EXPECT_EQ(mixed[23], 9.0);  // PD
  const Received& gains_back = queries[queries.size() - 2];
  const Received& modes_back = queries.back();
  EXPECT_EQ(gains_back.key.substr(server.ns().size()), "/control/gains");
  EXPECT_EQ(modes_back.key.substr(server.ns().size()), "/control/modes");
  ASSERT_TRUE(modes_back.payload);
  EXPECT_EQ(modes_back.value().to_vector(), Eigen::VectorXd::Constant(32, 9.0));
  ASSERT_TRUE(gains_back.payload);
  const Value gains_sent = gains_back.value();
  const Value* kp = gains_sent.find("pd_control_kp");
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->to_vector(), Eigen::VectorXd::Constant(32, 7.0));

  // Gravity currents while dragging (legs none, the loaded shoulder some), the posture held by
  // position last.
  const auto samples = server.samples();
  ASSERT_FALSE(samples.empty());
  bool saw_current = false;
  for (const auto& s : samples) {
    if (!ends_with(s.key, "/control/joints/current")) continue;
    const Eigen::VectorXd c = s.value().to_vector();
    ASSERT_EQ(c.size(), 32);
    EXPECT_EQ(c.head(12), Eigen::VectorXd::Zero(12));
    EXPECT_NE(c[18], 0.0);
    saw_current = true;
  }
  EXPECT_TRUE(saw_current);
  EXPECT_TRUE(ends_with(samples.back().key, "/control/joints/position")) << samples.back().key;
  EXPECT_TRUE(samples.back().value().to_vector().isApprox(position_deg / kDeg, 1e-9));
}

}  // namespace
