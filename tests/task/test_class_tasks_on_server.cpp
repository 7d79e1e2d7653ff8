// The class-style nohla stand and walking tasks in a client-process task manager, driving a
// QV1 T1 on its simulated devices through a robot server on loopback: what reaches the server
// is the tasks' set-up (gains, modes) and whole-body targets, in degrees in its record.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "devices/loopback_segment.hpp"
#include "platform/velmora_robot_descriptions/joint_orders.hpp"
#include "support/free_port.hpp"
#include "support/robot_on_simulator.hpp"
#include "support/test_networks.hpp"
#include "velmora_core/config.hpp"
#include "velmora_core/control_system.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/robot_interface.hpp"
#include "velmora_core/zd_device_link.hpp"
#include "velmora_qvx/robot/zd_robot_simulated_devices.hpp"
#include "velmora_qvx/sdk/server/server.hpp"
#include "velmora_qvx/task/client_task_manager.hpp"
#include "velmora_qvx/task/qv1/nohla/zd_task_qv1_nohla_rl_walk_class.hpp"
#include "velmora_qvx/task/qv1/nohla/zd_task_qv1_nohla_stand_class.hpp"
#include "velmora_qvx_client/robot_client.hpp"

namespace velmora_qvx::task {
namespace {

using namespace std::chrono_literals;
using velmora_core::TaskBase;

// Turns the model's radians into the degrees of the server's record, for example 0.5 rad into
// about 28.65.
constexpr double kDeg = 180.0 / std::numbers::pi;
// Nine of the 32 joints are expected in mode NONE, which leaves 23 in PD, the same number as the
// test actor network is built with.
const std::set<int> kUndriven{15, 16, 17, 22, 23, 24, 29, 30, 31};

// Gives the task manager a real client connection: tasks ask for robot_client() and get a port
// built on the client passed in.
class ServerClientManager : public ClientTaskManager {
 public:
  explicit ServerClientManager(velmora_qvx_client::RobotClient& client) : port_(client) {}
  RobotClientPort& robot_client() override { return port_; }

 private:
  RobotClientRef<velmora_qvx_client::RobotClient> port_;
};

class ClassTasksOnServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The networks are constant, so the walking task has files to load and its result does not
    // depend on trained weights.
    velmora_test::save_network(networks_.path() / "qv1" / "nohla" / "actor.pt",
                               velmora_test::constant_network(23, 0.2));
    velmora_test::save_network(networks_.path() / "qv1" / "nohla" / "encoder.pt",
                               velmora_test::constant_network(4, 0.0));
    ::setenv("VELMORA_QVX_NETWORKS_DIR", networks_.path().c_str(), 1);
    const auto config = (dir_.path() / "server.yaml").string();
    std::string names;
    for (const auto& j : velmora_test::kQv1JointNames) names += (names.empty() ? "" : ", ") + j;
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before it is loaded below.
    std::ofstream(config) << "robot: {name: QV1, mechanism: T1, control_period: 0.0025}\n"
                             "sensor_usb_imu: {usb: [sim-imu0]}\n"
                             "sensor_abs_encoder: {data_path: "
                          << (dir_.path() / "sensor_offset.json").string()
                          << "}\nrobot_config:\n  robot_name: QV1T1\n  root_joint_type: fixed\n"
                             "  joint_names: ["
                          << names << "]\n";
    using namespace velmora_core;
    // Must come before the simulated devices are chosen, because that choice reads the parameters
    // loaded here.
    gl_config().load_file(config);
    segment_ = velmora_devices::start_loopback_segment(
        velmora_qvx::robot::selected_robot_simulated_devices(gl_config().parameters()));
    link_ = std::make_shared<ZDDeviceLink>(segment_.link);
    // The hardware is installed on the simulated link before the server is built.
    HardwareInterface::get().set_instance(std::make_shared<Hardware>(link_));
    // A free port and the process id in the namespace keep test processes running at the same time
    // from talking to each other's server.
    const auto port = velmora_test::free_tcp_port();
    const std::string ns = "classtasks" + std::to_string(::getpid());
    sdk::RobotServerOptions options;
    options.listen = {"tcp/127.0.0.1:" + std::to_string(port)};
    options.close_pause = 10ms;
    server_ = std::make_unique<sdk::RobotServer>(config, 400, ns, false, false, false, options);
    // The server runs on its own thread, leaving the test thread free to act as the client;
    // close() in TearDown comes before the join.
    loop_ = std::jthread([this] { server_->start(); });
    client_.emplace(velmora_qvx_client::RobotClientSettings{.namespace_ = ns,
                                                            .server_ip = "127.0.0.1",
                                                            .port = port,
                                                            .query_timeout = 5000ms,
                                                            .long_query_timeout = 5000ms});
    // A failed ASSERT in SetUp skips the test body, but TearDown still runs.
    ASSERT_TRUE(client_->wait_for_states(5s));
    // Having some states is not enough: the loop goes on until both the IMU rate and the joint
    // velocity have arrived, so the first tick does not meet a state without them.
    while (!client_->states().find("imu", "angular_velocity") ||
           !client_->states().find("joint", "velocity")) {
      std::this_thread::sleep_for(5ms);
    }
    manager_.emplace(*client_);
    manager_->control_period = 0.01;
  }

  void TearDown() override {
    // Taken down against the order of construction: the manager built on the client, the client,
    // the server thread, the server, and last the simulated devices.
    manager_.reset();
    client_.reset();
    // The thread exists only if SetUp got that far. close() has to come before join(), which would
    // otherwise wait on a server still running.
    if (loop_.joinable()) {
      server_->close();
      loop_.join();
    }
    server_.reset();
    velmora_test::release_simulated_robot(link_, segment_);
    ::unsetenv("VELMORA_QVX_NETWORKS_DIR");
  }

  // One cycle; the queryables may need a moment to reach a fresh client.
  void cycle() {
    manager_->update();
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_EQ(manager_->execute(), velmora_core::FunctionResult::SUCCESS);
  }
  // The server's record once its position targets are `done`.
  template <class Done>
  velmora_core::ControlRecord record_when(Done done) {
    // Targets arrive asynchronously, so the record is polled up to 300 times at 10 ms, about 3
    // seconds. On a timeout the latest record is returned anyway, and the caller's own checks then
    // show what differs.
    for (int i = 0; i < 300; ++i) {
      const auto record = server_->control_commands_copy();
      if (done(record)) return record;
      std::this_thread::sleep_for(10ms);
    }
    return server_->control_commands_copy();
  }
  void expect_setup(const velmora_core::ControlRecord& record) {
    for (int i = 0; i < 32; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(
          record.control_mode[i],
          static_cast<int>(kUndriven.contains(i) ? sdk::ControlMode::NONE : sdk::ControlMode::PD));
    }
    EXPECT_EQ(record.pd_control_kp[0], 251.625);
    EXPECT_EQ(record.pd_control_kp[1], 362.52);
    EXPECT_EQ(record.pd_control_kd[4], 0.6);
    EXPECT_EQ(record.pd_control_kp[2], 200.0);
    EXPECT_EQ(record.pd_control_kd[2], 11.0);
    EXPECT_EQ(record.pd_control_kd[15], 0.5);
    // Joint 22 is in mode NONE yet still has a stiffness: gains are sent for undriven joints too.
    EXPECT_EQ(record.pd_control_kp[22], 112.06);
  }

  velmora_test::TempDir dir_{"class_tasks_on_server"};
  velmora_test::TempDir networks_{"class_tasks_networks"};
  velmora_devices::LoopbackSegment segment_;
  std::shared_ptr<velmora_core::ZDDeviceLink> link_;
  std::unique_ptr<sdk::RobotServer> server_;
  // Declared after the server, so on destruction the thread is joined before the server object
  // goes.
  std::jthread loop_;
  std::optional<velmora_qvx_client::RobotClient> client_;
  std::optional<ServerClientManager> manager_;
};

TEST_F(ClassTasksOnServer, StandTaskSetsUpTheServerAndHoldsTheMeasuredPosture) {
  auto task = TaskBase::create<qv1::nohla::TaskQV1NohlaStand>(*manager_, TaskFunctionType::ZENOH);
  manager_->set_task_command(task->get_key());
  // Copied before the cycle, so the comparison uses the posture from before the task acted and not
  // later readings.
  const Eigen::VectorXd measured = client_->states().at("joint", "position");  // degrees
  cycle();
  // Waits for the mode and a target together, since finding one in the record does not prove that
  // the other has arrived.
  const auto record = record_when([&](const velmora_core::ControlRecord& r) {
    return r.control_mode[0] == static_cast<int>(sdk::ControlMode::PD) &&
           std::abs(r.position[3] - measured[3]) < 0.5;
  });
  expect_setup(record);
  for (int i = 0; i < 32; ++i) {
    if (i == 23 || i == 24 || i == 30 || i == 31) continue;  // the server clamps the wrists
    EXPECT_NEAR(record.position[i], kUndriven.contains(i) ? 0.0 : measured[i], 0.5) << i;
  }
}

TEST_F(ClassTasksOnServer, WalkTaskSetsUpTheServerAndSendsTheWarmUpPose) {
  auto task = TaskBase::create<qv1::nohla::TaskQV1NohlaRLWalk>(*manager_, TaskFunctionType::ZENOH);
  manager_->set_task_command(task->get_key());
  cycle();
  const auto& model = task->model();
  // Joint 3 serves as the sign that the targets have arrived: 1.0472 rad times 57.29578 gives
  // about 60.0001 degrees.
  const double knee_deg = model.joint_default_position_real_robot_whole_body[3] * kDeg;
  const auto record = record_when([&](const velmora_core::ControlRecord& r) {
    return std::abs(r.position[3] - knee_deg) < 1e-6;
  });
  expect_setup(record);
  // While the policy warms up it answers its default pose: 60.0001 degrees at the knees.
  EXPECT_NEAR(record.position[3], 60.0001, 1e-4);
  EXPECT_NEAR(record.position[9], 60.0001, 1e-4);
  // The undriven joints except 23, 24, 30 and 31, the wrists that the server clamps.
  for (const int i : {15, 16, 17, 22, 29}) EXPECT_EQ(record.position[i], 0.0) << i;
}

}  // namespace
}  // namespace velmora_qvx::task
