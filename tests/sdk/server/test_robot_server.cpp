// The robot server on simulated devices (on a loopback subnet), queried over zenoh on
// 127.0.0.1 by a client session of the test: a QV1 T1 throughout, and one robot of each family.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "devices/loopback_segment.hpp"
#include "platform/velmora_robot_descriptions/joint_orders.hpp"
#include "support/child_process.hpp"
#include "support/eventually.hpp"
#include "support/free_port.hpp"
#include "support/log_capture.hpp"
#include "support/pd_loop_model.hpp"
#include "support/robot_on_simulator.hpp"
#include "velmora_core/config.hpp"
#include "velmora_core/control_system.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/joint.hpp"
#include "velmora_core/robot_interface.hpp"
#include "velmora_core/robot_torvi.hpp"
#include "velmora_core/zd_device_link.hpp"
#include "velmora_ffi/zenoh.hpp"
#include "velmora_qvx/algorithm/cpg_stack_variants.hpp"
#include "velmora_qvx/algorithm/qv1/impedance_controller/freedrag.hpp"
#include "velmora_qvx/algorithm/qv1/impedance_controller/motion_controller.hpp"
#include "velmora_qvx/algorithm/qv1/lower_limb/zd_algorithm_qv1_lower_limb.hpp"
#include "velmora_qvx/algorithm/qv1/nohla/zd_algorithm_qv1_nohla_stand.hpp"
#include "velmora_qvx/algorithm/qv1/qv1_joint_tables.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/cartesian_trajectory_generator.hpp"
#include "velmora_qvx/algorithm/qv1/robot_operation/trajectory_smoother.hpp"
#include "velmora_qvx/algorithm/qv1/simple/zd_algorithm_qv1_simple_rl_walk.hpp"
#include "velmora_qvx/algorithm/qv1/yq/zd_algorithm_qv1_yq_rl_walk.hpp"
#include "velmora_qvx/algorithm/qv2/nohla/zd_algorithm_qv2_nohla_stand.hpp"
#include "velmora_qvx/algorithm/qv2/qv2_joint_tables.hpp"
#include "velmora_qvx/algorithm/template/zd_algorithm_qvx.hpp"
#include "velmora_qvx/robot/qv1/qv1.hpp"
#include "velmora_qvx/robot/qv1/zd_robot_qv1.hpp"
#include "velmora_qvx/robot/qv1/zd_robot_qv1_t1.hpp"
#include "velmora_qvx/robot/qv2/qv2.hpp"
#include "velmora_qvx/robot/qvmini1/qvmini1.hpp"
#include "velmora_qvx/robot/qvtiny1/qvtiny1.hpp"
#include "velmora_qvx/robot/zd_robot_simulated_devices.hpp"
#include "velmora_qvx/sdk/core/msgpack_numpy.hpp"
#include "velmora_qvx/sdk/core/python_value_text.hpp"
#include "velmora_qvx/sdk/core/task_command.hpp"
#include "velmora_qvx/sdk/kinematics/robot.hpp"
#include "velmora_qvx/sdk/server/server.hpp"
#include "velmora_qvx/sdk/server/server_configuration.hpp"
#include "velmora_qvx/task/qv1/nohla/nohla_client_tick.hpp"
#include "velmora_qvx/tools/pd_conversion.hpp"
#include "velmora_qvx/viewer/visualizer.hpp"
#include "viewer/meshcat_scene.hpp"

namespace {

namespace zn = velmora_ffi::zenoh;
using namespace velmora_qvx::sdk;
using velmora_test::LogCapture;

using velmora_test::free_tcp_port;

// A robot_config section: the robot description `model` with `joints` in the robot's order.
std::string robot_config_yaml(const std::string& model, const std::vector<std::string>& joints) {
  std::string names;
  for (const auto& j : joints) names += (names.empty() ? "" : ", ") + j;
  return "robot_config:\n  robot_name: " + model + "\n  root_joint_type: fixed\n  joint_names: [" +
         names + "]\n";
}

std::vector<std::uint8_t> pack(const Value& v) { return msgpack_numpy::pack(v); }
Value vec(std::size_t n, double x) {
  return Value(Eigen::VectorXd(Eigen::VectorXd::Constant(static_cast<Eigen::Index>(n), x)));
}

// Runs `act` in the logging thread for every line that holds `text`, for as long as it lives.
class OnLogLine {
 public:
  OnLogLine(std::string text, std::function<void()> act)
      : sink_(std::make_shared<Sink>(std::move(text), std::move(act))),
        id_(velmora_qvx::base::StructuredLogger::instance().add(sink_, "%v", "TRACE")) {}
  ~OnLogLine() { velmora_qvx::base::StructuredLogger::instance().remove(id_); }
  OnLogLine(const OnLogLine&) = delete;
  OnLogLine& operator=(const OnLogLine&) = delete;

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    Sink(std::string text, std::function<void()> act)
        : text_(std::move(text)), act_(std::move(act)) {}

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      if (std::string_view(msg.payload.data(), msg.payload.size()).find(text_) !=
          std::string_view::npos) {
        act_();
      }
    }
    void flush_() override {}

   private:
    std::string text_;
    std::function<void()> act_;
  };
  std::shared_ptr<Sink> sink_;
  int id_;
};

// One server (not ticking unless a test starts it) on the simulated devices of the robot its
// configuration selects, and one client session.
class ServerRig : public ::testing::Test {
 protected:
  // The server's configuration file; the robot's stored files go into `dir`.
  virtual std::string configuration(const std::filesystem::path& dir) const {
    return "robot: {name: QV1, mechanism: T1, control_period: 0.0025}\n"
           "sensor_usb_imu: {usb: [sim-imu0]}\n"
           "sensor_abs_encoder: {data_path: " +
           (dir / "sensor_offset.json").string() + "}\n" +
           robot_config_yaml("QV1T1", velmora_test::kQv1JointNames);
  }
  // Whether the server opens the 3-D viewer.
  virtual bool visualize() const { return false; }
  // Changes the server's options before it is built.
  virtual void adjust(RobotServerOptions&) const {}
  // Runs once the simulated devices are up, before the server is built.
  virtual void devices_up() {}
  // Whether the devices keep a time of their own that only step_ticks moves on; else they
  // keep the wall clock's.
  virtual bool stepped_devices() const { return false; }

  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("robot-server-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    config_ = (dir_ / "server.yaml").string();
    std::ofstream(config_) << configuration(dir_);
    using namespace velmora_core;
    gl_config().load_file(config_);
    std::function<double()> device_clock;
    if (stepped_devices()) {
      device_time_ = std::make_shared<std::atomic<double>>(0.0);
      device_clock = [t = device_time_] { return t->load(); };
    }
    segment_ = velmora_devices::start_loopback_segment(
        velmora_qvx::robot::selected_robot_simulated_devices(gl_config().parameters()),
        "192.168.137.0/24", "192.168.137.255", std::move(device_clock));
    link_ = std::make_shared<ZDDeviceLink>(segment_.link);
    HardwareInterface::get().set_instance(std::make_shared<Hardware>(link_));
    devices_up();

    port_ = free_tcp_port();
    ns_ = "t" + std::to_string(::getpid());
    RobotServerOptions options;
    options.listen = {"tcp/127.0.0.1:" + std::to_string(port_)};
    options.close_pause = std::chrono::milliseconds(10);
    options.motor_wait = std::chrono::milliseconds(1500);
    options.max_trajectory_samples = 4000;
    adjust(options);
    server_ = std::make_unique<RobotServer>(config_, 400, ns_, visualize(), false, false, options);
    // Scouting is off: no time given to it when the session opens (the loop below waits for
    // the connection).
    client_.emplace(zn::Session::open(
        {{"mode", R"("peer")"},
         {"scouting/multicast/enabled", "false"},
         {"scouting/gossip/enabled", "false"},
         {"scouting/delay", "0"},
         {"listen/endpoints", R"(["tcp/127.0.0.1:0"])"},
         {"connect/endpoints", "[\"tcp/127.0.0.1:" + std::to_string(port_) + "\"]"}}));
    // The client is connected once the first query is answered.
    for (int i = 0; i < 50 && get("/robot/info").empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  void TearDown() override {
    stop_ticking();
    client_.reset();
    server_.reset();
    velmora_test::release_simulated_robot(link_, segment_);
    std::filesystem::remove_all(dir_);
  }

  void start_ticking() {
    loop_ = std::jthread([this] { server_->start(); });
  }
  void stop_ticking() {
    if (!loop_.joinable()) return;
    server_->close();
    loop_.join();
  }
  // Stores the encoder offsets and calibrates from them, as a set-home and a restart would.
  void calibrate() {
    using velmora_core::FunctionResult;
    auto& cs = server_->control_system();
    ASSERT_EQ(cs.robot_control_set_task_command(TaskCommand::TASK_SET_HOME),
              FunctionResult::SUCCESS);
    ASSERT_EQ(cs.robot_control_loop_run(), FunctionResult::SUCCESS);
    ASSERT_EQ(server_->robot_interface()._prepare(), FunctionResult::SUCCESS);
  }
  // How many simulated actuators are enabled, and in the same drive mode as joint 0.
  std::size_t enabled_actuators() {
    std::size_t n = 0;
    for (const auto& name : segment_.sim->names()) {
      if (name.starts_with("joint") && segment_.sim->state(name).enabled) ++n;
    }
    return n;
  }
  std::size_t actuators_in_mode(velmora_devices::ControlMode mode) {
    std::size_t n = 0;
    for (const auto& name : segment_.sim->names()) {
      if (name.starts_with("joint") && segment_.sim->state(name).mode == mode) ++n;
    }
    return n;
  }
  std::size_t simulated_actuators() {
    std::size_t n = 0;
    for (const auto& name : segment_.sim->names()) n += name.starts_with("joint") ? 1 : 0;
    return n;
  }
  // The server's latest measured joint positions (rad).
  std::vector<double> measured_positions() {
    std::lock_guard lock(server_->state_lock);
    return server_->states.position;
  }
  // Polls `done` until it holds or the shared generous limit passes.
  template <class F>
  bool eventually(F done) {
    return velmora_test::eventually(done, velmora_test::kEventuallyLimit,
                                    std::chrono::milliseconds(10));
  }
  // The loop's ticks run here, `n` of them back to back, the devices' time moved on one control
  // period before each (stepped devices, no loop started).
  void step_ticks(int n) {
    ASSERT_TRUE(device_time_) << "the devices keep the wall clock's time";
    for (int i = 0; i < n; ++i) {
      device_time_->store(device_time_->load() + 0.0025);
      server_->_spin();
      // The tick's commands act at its time, however slow the machine is to hand them over, and
      // a reply later than the tick's wait is in before the next tick, as it is at 400 Hz.
      segment_.sim->wait_until_replied(std::chrono::seconds(2));
    }
  }
  // The loop ticking on calibrated devices; gives the address of `device`, which the test is
  // to make misbehave.
  std::string ticking_calibrated(const std::string& device) {
    calibrate();
    if (HasFatalFailure()) return {};
    start_ticking();
    wait_ticks(20);
    return segment_.sim->profile(device).ip;
  }
  void wait_ticks(std::uint64_t n) {
    const auto until = server_->ticks() + n;
    for (int i = 0; i < 400 && server_->ticks() < until; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::vector<zn::Reply> get(const std::string& suffix, std::optional<Value> payload = {},
                             std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::optional<std::vector<std::uint8_t>> bytes;
    if (payload) bytes = pack(*payload);
    return get_raw(suffix, bytes, timeout);
  }
  std::vector<zn::Reply> get_raw(
      const std::string& suffix, const std::optional<std::vector<std::uint8_t>>& bytes,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::optional<std::span<const std::uint8_t>> span;
    if (bytes) span = std::span<const std::uint8_t>(*bytes);
    return client_->get(ns_ + suffix, span, timeout);
  }
  // The one reply of a query: its decoded value, or its error text.
  Value ok(const std::string& suffix, std::optional<Value> payload = {}) {
    const auto replies = get(suffix, payload);
    EXPECT_EQ(replies.size(), 1u) << suffix;
    if (replies.empty()) return {};
    EXPECT_TRUE(replies[0].ok) << suffix << ": " << replies[0].payload_text();
    if (!replies[0].ok) return {};
    return msgpack_numpy::unpack(replies[0].payload);
  }
  std::string error(const std::string& suffix, std::optional<Value> payload = {}) {
    const auto replies = get(suffix, payload);
    EXPECT_EQ(replies.size(), 1u) << suffix;
    if (replies.empty()) return "<no reply>";
    EXPECT_FALSE(replies[0].ok) << suffix;
    return replies[0].payload_text();
  }
  // A left-arm move of 2 cm along x from the hand's present pose.
  std::pair<Eigen::VectorXd, Eigen::VectorXd> left_arm_line() {
    const Value fk =
        ok("/forward_kinematics", Value(Value::Map{{"chain_names", Value::Array{"left_arm"}}}));
    const Eigen::Matrix4d m = fk.as_array()[0].to_matrix();
    const Eigen::Quaterniond q(Eigen::Matrix3d(m.topLeftCorner<3, 3>()));
    Eigen::VectorXd start(7);
    start << m(0, 3), m(1, 3), m(2, 3), q.x(), q.y(), q.z(), q.w();
    Eigen::VectorXd end = start;
    end[0] += 0.02;
    return {start, end};
  }
  void put(const std::string& suffix, const std::vector<std::uint8_t>& bytes) {
    auto publisher = client_->declare_publisher(ns_ + suffix);
    publisher.put(std::span<const std::uint8_t>(bytes));
  }

  std::filesystem::path dir_;
  std::string config_;
  velmora_devices::LoopbackSegment segment_;
  std::shared_ptr<velmora_core::ZDDeviceLink> link_;
  int port_ = 0;
  std::string ns_;
  std::unique_ptr<RobotServer> server_;
  std::optional<zn::Session> client_;
  std::jthread loop_;
  std::shared_ptr<std::atomic<double>> device_time_;  // stepped devices' time, seconds
};

// Where a server listens when nothing names an endpoint: every interface on a robot, loopback
// for a robot simulated on this machine (--simulate, or a device link whose address map sends
// every device and the discovery broadcast to loopback).
TEST(ServerConfiguration, DefaultListenEndpointIsLoopbackForDevicesOnLoopback) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("server-configuration-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string robot_link = "device_link: {broadcast_ip: 192.168.137.255}\n";
  const std::string loopback_link =
      "device_link:\n  broadcast_ip: 192.168.137.255\n  address_map:\n"
      "    - {robot: 192.168.137.0/24, wire: 127.0.0.0/24}\n";
  const std::string half_loopback_link =
      "device_link:\n  broadcast_ip: 192.168.137.255\n  address_map:\n"
      "    - {robot: 192.168.137.0/25, wire: 127.0.0.0/25}\n";
  struct Case {
    std::string link;
    bool simulated;
    const char* endpoint;
  };
  const Case cases[] = {
      {"", false, "tcp/0.0.0.0:7447"},
      {robot_link, false, "tcp/0.0.0.0:7447"},
      {half_loopback_link, false, "tcp/0.0.0.0:7447"},
      {"", true, "tcp/127.0.0.1:7447"},
      {robot_link, true, "tcp/127.0.0.1:7447"},
      {loopback_link, false, "tcp/127.0.0.1:7447"},
  };
  for (const auto& c : cases) {
    const auto path = (dir / "server.yaml").string();
    std::ofstream(path) << "robot: {name: QV1, mechanism: T1}\n" + c.link +
                               robot_config_yaml("QV1T1", velmora_test::kQv1JointNames);
    EXPECT_EQ(default_listen_endpoint(load_server_configuration(path), c.simulated), c.endpoint)
        << c.link << "simulated: " << c.simulated;
  }
  std::filesystem::remove_all(dir);
}

TEST_F(ServerRig, ConstructionSetsTheRecordAndTheStates) {
  const auto record = server_->control_commands_copy();
  EXPECT_EQ(record.control_mode, std::vector<int>(32, static_cast<int>(ControlMode::PD)));
  EXPECT_EQ(record.position, std::vector<double>(32, 0.0));
  EXPECT_EQ(record.pd_control_kp.size(), 32u);
  EXPECT_EQ(server_->states.position.size(), 32u);
  EXPECT_EQ(server_->robot_name, "QV1T1");
  EXPECT_DOUBLE_EQ(server_->ctrl_dt, 0.005);
  const Value info = ok("/robot/info");
  ASSERT_TRUE(info.is_map());
  EXPECT_EQ(info.find("robot_name")->as_str(), "QV1");
}

TEST_F(ServerRig, TickPublishesEveryStateKeyInDegreesAndKeepsRadians) {
  std::mutex m;
  std::map<std::string, Value> received;
  auto sub = client_->declare_subscriber(ns_ + "/**", [&](const zn::SampleView& s) {
    std::lock_guard lock(m);
    received[std::string(s.key_expr)] = msgpack_numpy::unpack(s.payload);
  });
  start_ticking();
  wait_ticks(100);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(m);
  for (const char* key :
       {"/imu/quat", "/imu/euler_angle", "/imu/angular_velocity", "/imu/acceleration",
        "/joint/position", "/joint/velocity", "/joint/effort", "/joint/current",
        "/base/estimate_xyz", "/base/estimate_xyz_vel"}) {
    ASSERT_TRUE(received.count(ns_ + key)) << key;
    const Value& v = received[ns_ + key];
    ASSERT_TRUE(v.is_ndarray()) << key;
    EXPECT_EQ(v.as_ndarray().dtype().str(), "<f8") << key;
  }
  // The published position is in degrees, the server's record in radians; and the payload is
  // exactly what the codec writes for that array.
  const Value& position = received[ns_ + "/joint/position"];
  EXPECT_EQ(position.as_ndarray().shape(), std::vector<std::size_t>{32});
  EXPECT_EQ(pack(position), pack(Value(position.as_ndarray().to_vector())));
  std::lock_guard state(server_->state_lock);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_NEAR(server_->states.position[i] * 180.0 / M_PI, position.as_ndarray().at(i), 1.0);
  }
}

// The tick finds the state's entries when the state gains one, not every tick: an entry that
// appears while the loop runs is published from then on, and the joint entries still land in
// the server's record.
TEST_F(ServerRig, AStateEntryThatAppearsLaterIsPublishedToo) {
  std::mutex m;
  std::map<std::string, std::vector<double>> received;
  auto sub = client_->declare_subscriber(ns_ + "/**", [&](const zn::SampleView& s) {
    std::lock_guard lock(m);
    const Eigen::VectorXd v = msgpack_numpy::unpack(s.payload).as_ndarray().to_vector();
    received[std::string(s.key_expr)].assign(v.begin(), v.end());
  });
  start_ticking();
  wait_ticks(20);
  server_->robot_interface().publish_state("aaa_first_key", std::vector<double>{1.5, -2.0});
  wait_ticks(20);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::lock_guard lock(m);
  ASSERT_TRUE(received.count(ns_ + "/aaa/first_key")) << received.size();
  EXPECT_EQ(received[ns_ + "/aaa/first_key"], (std::vector<double>{1.5, -2.0}));
  ASSERT_TRUE(received.count(ns_ + "/joint/position"));
  const auto& position = received[ns_ + "/joint/position"];
  ASSERT_EQ(position.size(), 32u);
  std::lock_guard state(server_->state_lock);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_NEAR(server_->states.position[i] * 180.0 / M_PI, position[i], 1.0) << i;
  }
}

// A tick checks each step: a device that does not answer fails the state update, which is
// counted and said once, and once more when the device answers again; the tick goes on, and the
// kinematic model follows the measured positions.
// A spell of failed ticks ends at the first tick that succeeds.
// Every round here waits for all its replies: a slow build (sanitized) answering after the
// tick's millisecond would fail rounds of its own, and a reply a round late counts as its device's
// answer in the next round, even one from before the device fell silent.
class TickSpellRig : public ServerRig {
 protected:
  void adjust(RobotServerOptions& options) const override { options.log_quiet_time = {}; }
  void SetUp() override {
    ServerRig::SetUp();
    server_->robot_interface().actuator_group->reply_timeout_s = 0.05;
  }
  // Ticks until one reads every device: whether that came within 50 ticks.
  bool settled() {
    for (int i = 0; i < 50; ++i) {
      const auto before = server_->tick_failures().read;
      server_->update_states();
      if (server_->tick_failures().read == before) return true;
    }
    return false;
  }
};

TEST_F(TickSpellRig, TickCountsAndReportsAFailedStepOnce) {
  ASSERT_TRUE(settled());
  LogCapture log("INFO", "%v");
  const auto before = server_->tick_failures();
  std::string silent;
  for (const auto& name : segment_.sim->names()) {
    if (name.starts_with("joint")) silent = name;
  }
  segment_.sim->set_faults(silent, {.silent = true});
  for (int i = 0; i < 3; ++i) server_->update_states();
  EXPECT_EQ(server_->tick_failures().read, before.read + 3);
  EXPECT_EQ(server_->tick_failures().write, before.write);
  segment_.sim->set_faults(silent, {});
  ASSERT_TRUE(settled());
  const auto count = [&](std::string_view text) {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("Tick: the state update failed"), 1) << log.text();
  EXPECT_EQ(count("Tick: the state update succeeds again"), 1) << log.text();

  std::vector<double> measured;
  {
    std::lock_guard lock(server_->state_lock);
    measured = server_->states.position;
  }
  const Eigen::VectorXd q = Eigen::Map<const Eigen::VectorXd>(
      measured.data(), static_cast<Eigen::Index>(measured.size()));
  const Value at_measured = ok("/tf/left_end_effector_link", Value(q));
  const Value current = ok("/tf/left_end_effector_link");
  EXPECT_TRUE(current.to_matrix().isApprox(at_measured.to_matrix(), 1e-12));
}

// The failed state update's line names the devices the tick waited for in vain, in the robot's
// order: a few by address, then how many more; a tick whose devices all answer says nothing.
struct SilentCase {
  const char* name;
  std::size_t silent;  // devices made silent, from the robot's first actuator on
  const char* more;    // what follows the names, or "" when every one is named
};

class TickNamesSilentDevices : public TickSpellRig,
                               public ::testing::WithParamInterface<SilentCase> {};

TEST_P(TickNamesSilentDevices, TheFailedStateUpdateNamesThem) {
  const SilentCase& c = GetParam();
  auto& robot = server_->robot_interface();
  ASSERT_TRUE(settled());
  // Devices in the robot's order, whatever order the simulator lists them in.
  std::map<std::string, std::string> device_at;
  for (const auto& name : segment_.sim->names()) device_at[segment_.sim->profile(name).ip] = name;
  std::vector<std::string> silenced;
  for (const auto& a : robot.actuators) {
    if (silenced.size() == c.silent) break;
    ASSERT_TRUE(device_at.count(a->ip)) << a->ip;
    segment_.sim->set_faults(device_at[a->ip], {.silent = true});
    silenced.push_back(a->ip);
  }
  LogCapture log("INFO", "%v");
  for (int i = 0; i < 3; ++i) server_->update_states();
  std::string named;
  for (std::size_t k = 0; k < std::min<std::size_t>(silenced.size(), 4); ++k) {
    named += (k ? ", " : "") + silenced[k];
  }
  const auto lines = log.lines();
  const auto state_update_failed = [](const std::string& l) {
    return l.starts_with("Tick: the state update") && l.find(" failed") != std::string::npos;
  };
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), state_update_failed), 1) << log.text();
  const auto failed = std::find_if(lines.begin(), lines.end(), state_update_failed);
  ASSERT_NE(failed, lines.end()) << log.text();
  EXPECT_TRUE(failed->starts_with("Tick: the state update failed (no reply from " + named + c.more +
                                  "); said again once it succeeds"))
      << *failed;
}

INSTANTIATE_TEST_SUITE_P(Spells, TickNamesSilentDevices,
                         ::testing::Values(SilentCase{"OneDevice", 1, ""},
                                           SilentCase{"FourDevices", 4, ""},
                                           SilentCase{"SevenDevices", 7, " and 3 more"}),
                         [](const auto& info) { return std::string(info.param.name); });

// On a robot each device works out a JSON request by itself, and its fast port goes on
// answering meanwhile. The servo-on asks every actuator its servo state over JSON ("ON" answers
// "OK" only for servos that are on) while the loop reads them, and client sessions open while
// it ticks: neither may cost a round its readings. Here every actuator takes 2 ms over a JSON
// request, so each "ON" keeps the control ports busy for about 64 ms; rounds wait 20 ms for
// their replies, so a busy host's scheduling does not fail them. Served on the same thread as
// the control ports, the fast replies waited behind the whole robot's JSON requests, and the
// rounds of every "ON" failed (as about every other "ON" did on a loaded host with no such
// work, within a millisecond of its reply).
TEST_F(ServerRig, ServoOnsAndClientSessionsCostTheTicksNoReading) {
  calibrate();
  if (HasFatalFailure()) return;
  auto& robot = server_->robot_interface();
  robot.actuator_group->reply_timeout_s = 0.02;
  for (const auto& name : segment_.sim->names()) {
    if (name.starts_with("joint")) segment_.sim->set_faults(name, {.control_request_s = 0.002});
  }
  start_ticking();
  wait_ticks(20);
  LogCapture log("INFO", "%v");
  const auto failed = server_->tick_failures().read;
  const auto ticks = server_->ticks();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(ok("/control/enable", Value("ON")).as_str(), "OK") << "ON " << i;
  }
  for (int i = 0; i < 20; ++i) {
    // A peer, as the rig's own client: zenoh's client mode leaves its routing tables behind
    // when the session closes.
    auto session = zn::Session::open(
        {{"mode", R"("peer")"},
         {"scouting/multicast/enabled", "false"},
         {"scouting/gossip/enabled", "false"},
         {"scouting/delay", "0"},
         {"listen/endpoints", R"(["tcp/127.0.0.1:0"])"},
         {"connect/endpoints", "[\"tcp/127.0.0.1:" + std::to_string(port_) + "\"]"}});
    std::atomic<int> samples{0};
    auto state = session.declare_subscriber(ns_ + "/joint/position",
                                            [&](const zn::SampleView&) { ++samples; });
    std::vector<zn::Reply> replies;
    for (int k = 0; k < 50 && replies.empty(); ++k) {
      replies = session.get(ns_ + "/robot/info", std::nullopt, std::chrono::milliseconds(1000));
    }
    ASSERT_EQ(replies.size(), 1u) << "session " << i;
    ASSERT_TRUE(eventually([&] { return samples.load() > 0; })) << "session " << i;
  }
  wait_ticks(20);
  EXPECT_EQ(server_->tick_failures().read, failed) << log.text();
  EXPECT_EQ(log.text().find("Tick: the state update failed"), std::string::npos) << log.text();
  // The loop ticked on through all of it.
  EXPECT_GT(server_->ticks(), ticks + 50 * 40);
}

struct ClampCase {
  const char* name;
  ControlInterfaces type;
  std::size_t joint;
  double value;
  bool degrees, clip;
  double stored;
};

// The loop on virtual time: its ticks follow each other at once, and a second of them passes
// without a second's wait.
class RateReport : public ServerRig {
 protected:
  void adjust(RobotServerOptions& options) const override { options.clock = clock_; }
  std::uint64_t wait_for_tick(std::uint64_t n) {
    EXPECT_TRUE(eventually([&] { return server_->ticks() >= n; })) << n;
    return server_->ticks();
  }
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
};

// start() switches the report off; switched on from another thread while the loop runs, it
// prints on the first tick more than a second after start(), then once every second of ticks.
TEST_F(RateReport, StartsOffAndReportsOnceASecondWhenSwitchedOn) {
  server_->_frequency_log = true;
  ::testing::internal::CaptureStdout();
  start_ticking();
  wait_for_tick(450);  // 1.125 s at 400 Hz
  server_->_frequency_log = true;
  wait_for_tick(server_->ticks() + 410);
  stop_ticking();
  std::istringstream out(::testing::internal::GetCapturedStdout());
  std::vector<std::string> reports;
  for (std::string line; std::getline(out, line);) {
    if (line.starts_with("server update freq")) reports.push_back(line);
  }
  ASSERT_GE(reports.size(), 2u);
  EXPECT_EQ(reports[0], "server update freq: 1 hz");
  // The tick that ends the second counts too: 401 ticks of 2.5 ms pass more than a second.
  EXPECT_EQ(reports[1], "server update freq: 401 hz");
}

// A clipped wrist target is then bounded into what its linkage reaches: alone, the wrist roll
// reaches 34.93° up (where an actuator meets its row) and the description's -34.95° (-0.61 rad)
// down, the pitch the description's ±34.95°.
constexpr double kWristRollReachUp = 34.930507954190595;
constexpr double kWristDescribedEnd = 0.61 * 180.0 / M_PI;

TEST_F(ServerRig, CommandPathClampsTheWristsAndConvertsUnits) {
  const ClampCase cases[] = {
      {"roll_above", ControlInterfaces::POSITION, 23, 1.0, false, true, kWristRollReachUp},
      {"roll_below", ControlInterfaces::POSITION, 23, -0.9, false, true, -kWristDescribedEnd},
      {"pitch_below", ControlInterfaces::POSITION, 24, -1.0, false, true, -kWristDescribedEnd},
      {"pitch_inside", ControlInterfaces::POSITION, 31, 0.5, false, true, 28.64788975654116},
      {"elbow_not_clamped", ControlInterfaces::POSITION, 22, 3.0, false, true, 171.88733853924697},
      {"clamp_off", ControlInterfaces::POSITION, 23, 1.0, false, false, 57.29577951308232},
      {"velocity", ControlInterfaces::VELOCITY, 23, 1.0, false, true, 57.29577951308232},
      {"effort_unchanged", ControlInterfaces::EFFORT, 23, 1.0, false, true, 1.0},
      {"current_unchanged", ControlInterfaces::CURRENT, 30, -2.5, false, true, -2.5},
      {"degrees_unchanged", ControlInterfaces::POSITION, 23, 80.0, true, false, 80.0},
  };
  for (const auto& c : cases) {
    std::vector<double> command(32, 0.0);
    command[c.joint] = c.value;
    server_->_set_command(c.type, command, c.degrees, c.clip);
    const auto record = server_->control_commands_copy();
    const auto& stored = c.type == ControlInterfaces::POSITION   ? record.position
                         : c.type == ControlInterfaces::VELOCITY ? record.velocity
                         : c.type == ControlInterfaces::EFFORT   ? record.effort
                                                                 : record.current;
    EXPECT_NEAR(stored[c.joint], c.stored, 1e-9) << c.name;
  }
  // Two types in a row: the record holds both.
  const auto record = server_->control_commands_copy();
  EXPECT_NE(record.current[30], 0.0);
  EXPECT_NE(record.position[23], 0.0);
}

// Bad input on every key: answered with its error text (or dropped, for the streamed keys)
// while the command record stays as it was.
TEST_F(ServerRig, BadInputOnEveryKeyIsAnsweredAndMovesNothing) {
  start_ticking();
  wait_ticks(20);
  const auto before = server_->control_commands_copy();
  LogCapture log;

  // A header announcing 2^32 array elements with nothing behind it.
  const std::vector<std::uint8_t> huge_array{0xdd, 0xff, 0xff, 0xff, 0xff};
  const std::vector<std::uint8_t> not_msgpack{0xc1};
  Value nan_vector = vec(32, 0.0);
  {
    Eigen::VectorXd v = Eigen::VectorXd::Zero(32);
    v[3] = std::numeric_limits<double>::quiet_NaN();
    nan_vector = v;
  }

  // Streamed commands: dropped with an error line.
  put("/control/joints/position", pack(vec(31, 0.1)));
  put("/control/joints/position", pack(nan_vector));
  put("/control/joints/velocity", pack(Value("fast")));
  put("/control/joints/effort", huge_array);
  put("/control/joints/current", not_msgpack);
  put("/control/joints/Position", pack(vec(32, 0.1)));
  put("/control/impedance", pack(Value(Value::Map{{"position", vec(32, 0.0)}, {"kp", 1}})));
  put("/control/impedance", pack(Value(Value::Map{{"position", vec(31, 0.0)}})));
  put("/control/impedance", pack(Value(Value::Map{{"position", nan_vector}})));
  put("/control/impedance", huge_array);

  struct Case {
    const char* key;
    std::optional<std::vector<std::uint8_t>> payload;
    std::string text;  // exact, or a prefix when it ends in "..."
  };
  const std::string movej_sel = ns_ + "/control/movej";
  const Case cases[] = {
      {"/control/enable", std::nullopt, "Invalid value."},
      {"/control/enable", pack(Value("on")), "Invalid value on."},
      {"/control/enable", pack(Value(1)), "Invalid value 1."},
      {"/control/enable", huge_array, "Failed to enable: ..."},
      {"/control/gains", pack(Value(3)), "Failed to set gains: ..."},
      {"/control/gains", not_msgpack, "Failed to set gains: ..."},
      {"/control/gains", pack(Value(Value::Map{{"pd_control_kp", 5}})), "Failed to set gains: ..."},
      {"/control/modes", pack(Value(4)), "Failed to set modes: 'int' object is not iterable"},
      {"/control/modes", pack(Value()), "Failed to set modes: 'NoneType' object is not iterable"},
      {"/control/modes", huge_array, "Failed to set modes: ..."},
      {"/forward_kinematics", std::nullopt, "Invalid value."},
      {"/forward_kinematics", pack(Value(Value::Map{{"chain_names", Value::Array{"arm"}}})),
       "Failed to get forward kinematics: 'Chain arm not found in the robot.'"},
      {"/forward_kinematics",
       pack(Value(Value::Map{{"chain_names", Value::Array{"left_arm"}}, {"dt", 0.1}})),
       "Failed to get forward kinematics: ..."},
      {"/inverse_kinematics", std::nullopt, "Invalid value."},
      {"/inverse_kinematics",
       pack(Value(Value::Map{{"chain_names", Value::Array{"left_arm"}},
                             {"targets", Value::Array{Value()}}})),
       "Failed to get inverse kinematics: 'convergence_threshold'"},
      {"/inverse_kinematics",
       pack(Value(Value::Map{{"chain_names", Value::Array{"left_arm"}},
                             {"targets", Value::Array{vec(3, 0.1)}},
                             {"convergence_threshold", 1e-3}})),
       "Failed to get inverse kinematics: Invalid target shape: (3,)"},
      {"/inverse_kinematics", huge_array, "Failed to get inverse kinematics: ..."},
      {"/tf/nowhere", std::nullopt,
       "Failed to get transform: 'Frame nowhere not found in the robot.'"},
      {"/tf/a/b/c", std::nullopt, "INVALID QUERY: ['a', 'b', 'c']"},
      {"/tf/base_link", pack(Value("q")), "Failed to get transform: ..."},
      {"/control/movej", std::nullopt, "Invalid value."},
      {"/control/movej",
       pack(Value(Value::Map{{"sides", Value::Array{"left", "up"}},
                             {"positions", Value::Array{vec(7, 0.0), vec(7, 0.0)}}})),
       "Invalid side: up"},
      {"/control/movej",
       pack(Value(Value::Map{{"sides", Value::Array{"left"}},
                             {"positions", Value::Array{vec(7, 0.0)}},
                             {"max_velocity", Value::Array{vec(7, 0.0)}}})),
       "Failed service call on '" + movej_sel + "': ..."},
      {"/control/movej", pack(Value(Value::Map{{"sides", Value::Array{"left"}}})),
       "Failed service call on '" + movej_sel + "': ..."},
      {"/control/movel", std::nullopt, "Invalid value."},
      {"/control/movel", huge_array, "Failed service call on '" + ns_ + "/control/movel': ..."},
  };
  for (const auto& c : cases) {
    const auto replies = get_raw(c.key, c.payload);
    ASSERT_EQ(replies.size(), 1u) << c.key;
    EXPECT_FALSE(replies[0].ok) << c.key;
    const std::string text = replies[0].payload_text();
    if (c.text.ends_with("...")) {
      EXPECT_THAT(text, ::testing::StartsWith(c.text.substr(0, c.text.size() - 3))) << c.key;
    } else {
      EXPECT_EQ(text, c.text) << c.key;
    }
  }
  // Modes of the right length but no known mode, and gains that are not finite: refused, and
  // the reply carries what is in force.
  Value::Array bad_modes(32, Value(77));
  EXPECT_EQ(ok("/control/modes", Value(bad_modes)).as_array().front().as_int(), 9);
  Eigen::VectorXd inf_gains = Eigen::VectorXd::Ones(32);
  inf_gains[0] = std::numeric_limits<double>::infinity();
  const Value gains = ok("/control/gains", Value(Value::Map{{"pd_control_kp", inf_gains}}));
  EXPECT_TRUE(std::isfinite(gains.find("pd_control_kp")->as_ndarray().at(0)));

  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto after = server_->control_commands_copy();
  EXPECT_EQ(after.position, before.position);
  EXPECT_EQ(after.velocity, before.velocity);
  EXPECT_EQ(after.effort, before.effort);
  EXPECT_EQ(after.current, before.current);
  EXPECT_EQ(after.control_mode, before.control_mode);
  EXPECT_EQ(after.pd_control_kp, before.pd_control_kp);
  EXPECT_TRUE(log.count("Invalid control type: Position") > 0) << log.text();
  EXPECT_TRUE(log.count("Failed to unpack payload: ") > 0) << log.text();
  // The loop kept ticking all along.
  const auto ticks = server_->ticks();
  wait_ticks(10);
  EXPECT_GT(server_->ticks(), ticks);
}

// A client that streams bad samples costs a few log lines, not lines per sample: a spell of
// refusals is said when it starts, with the first offending sample, and when it ends, with the
// count. 500 samples of the wrong length, then 300 whose left ankle target lies out of the
// linkage's reach; what the robot does is unchanged (the first are dropped, the second switch
// the servos off).
TEST_F(ServerRig, BadSamplesInAStreamAreLoggedOncePerSpell) {
  calibrate();
  start_ticking();
  wait_ticks(20);
  EXPECT_EQ(ok("/control/enable", Value("ON")).as_str(), "OK");
  const std::size_t n = simulated_actuators();
  ASSERT_TRUE(eventually([&] { return enabled_actuators() == n; })) << enabled_actuators();
  const auto before = server_->control_commands_copy();
  const std::vector<double> measured = measured_positions();
  const Eigen::VectorXd hold = Eigen::Map<const Eigen::VectorXd>(measured.data(), 32);
  Eigen::VectorXd out_of_reach = hold;
  out_of_reach[4] = 90.0;  // rad, left ankle pitch

  struct Flood {
    const char* what;
    Value sample;
    int count;
    std::string start;  // the spell's first line holds this
    std::string end;    // and its last this
  };
  const Flood floods[] = {
      {"wrong length", vec(31, 0.0), 500,
       "Invalid joint command on '" + ns_ +
           "/control/joints/position': position command has 31 values, the robot has 32 joints; "
           "payload b'",
       "accepted again, 500 refused before"},
  };
  auto publisher = client_->declare_publisher(ns_ + "/control/joints/position");
  const auto send = [&](const Value& v) {
    const auto bytes = pack(v);
    publisher.put(std::span<const std::uint8_t>(bytes));
  };
  for (const auto& f : floods) {
    LogCapture log("INFO", "%v");
    for (int i = 0; i < f.count; ++i) {
      send(f.sample);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A good sample ends the spell once a second has passed without a bad one.
    EXPECT_TRUE(eventually([&] {
      send(Value(hold));
      return log.count(f.end) > 0;
    })) << f.what
        << "\n"
        << log.text();
    EXPECT_EQ(log.count(f.start), 1u) << f.what << "\n" << log.text();
    EXPECT_LE(log.lines().size(), 30u) << f.what << "\n" << log.text();
  }
  // The wrong lengths were dropped.
  EXPECT_EQ(before.velocity, server_->control_commands_copy().velocity);
  // A flood of ankle targets out of the linkage's reach is bounded into it, sample by sample:
  // nothing fails to convert, nothing is logged, and the servos stay on.
  {
    LogCapture log("INFO", "%v");
    for (int i = 0; i < 300; ++i) {
      send(Value(out_of_reach));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(eventually([&] {
      return std::abs(server_->control_commands_copy().position[4] - 25.2) < 0.1;
    })) << server_->control_commands_copy().position[4];
    wait_ticks(100);
    EXPECT_EQ(log.count("inverse error"), 0u) << log.text();
    EXPECT_EQ(enabled_actuators(), n);
  }
}

// A client that floods a service with requests it refuses: the receipts are said at most once a
// second, the refusals once per spell, the spell's end with the count once the service answers.
TEST_F(ServerRig, RefusedRequestsAreLoggedOncePerSpell) {
  const Value fk =
      ok("/forward_kinematics", Value(Value::Map{{"chain_names", Value::Array{"left_arm"}}}));
  const Value good(Value::Map{{"chain_names", Value::Array{"left_arm"}},
                              {"targets", Value::Array{fk.as_array()[0]}},
                              {"convergence_threshold", 1e-3}});
  LogCapture log("INFO", "%v");
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(error("/inverse_kinematics", Value("x")),
              "Failed to get inverse kinematics: 'str' object is not subscriptable");
  }
  EXPECT_TRUE(eventually([&] {
    ok("/inverse_kinematics", good);
    return log.count("answers again, 200 requests refused before") > 0;
  })) << log.text();
  EXPECT_EQ(log.count("Failed to get inverse kinematics: "), 1u) << log.text();
  EXPECT_LE(log.lines().size(), 10u) << log.text();
}

// A client that repeats a bad gains or modes request: every request gets its reply (an error
// reply where the request is refused whole), but the log says each spell of a refusal once, as
// it starts, and once as it ends, with the count, when a good request comes a second later.
TEST_F(ServerRig, RepeatedBadSettingsAreLoggedOncePerSpell) {
  const Value gains = ok("/control/gains");
  const Value modes = ok("/control/modes");
  struct Flood {
    const char* key;
    Value request;
    bool error_reply;
    std::string start;  // the spell's first line
    std::string end;    // a part of its last
    Value good;         // a request that ends it
  };
  const Flood floods[] = {
      {"/control/gains", Value(Value::Map{{"kp", vec(32, 1.0)}}), false, "Invalid gain key: kp",
       "200 requests with an invalid gain key before", gains},
      {"/control/gains", Value(Value::Map{{"pd_control_kp", vec(31, 1.0)}}), false,
       "Invalid gains: pd_control_kp", "200 requests with invalid gains before", gains},
      {"/control/gains", Value(Value::Map{{"pd_control_kp", 5}}), true,
       "Failed to set gains: object of type 'int' has no len()", "200 requests refused before",
       gains},
      {"/control/modes", Value(Value::Array(31, Value(9))), false,
       "Incompatible modes length. Do nothing.", "200 of an incompatible length before", modes},
      {"/control/modes", Value(Value::Array(32, Value(77))), false,
       "Invalid control mode 77 for joint 0. Do nothing.", "200 with an invalid mode before",
       modes},
      {"/control/modes", Value(4), true, "Failed to set modes: 'int' object is not iterable",
       "200 requests refused before", modes},
  };
  for (const auto& f : floods) {
    LogCapture log("INFO", "%v");
    for (int i = 0; i < 200; ++i) {
      const auto replies = get(f.key, f.request);
      ASSERT_EQ(replies.size(), 1u) << f.start;
      EXPECT_EQ(replies[0].ok, !f.error_reply) << f.start;
    }
    EXPECT_TRUE(eventually([&] {
      ok(f.key, f.good);
      return log.count(f.end) > 0;
    })) << f.start
        << "\n"
        << log.text();
    EXPECT_EQ(log.count(f.start), 1u) << log.text();
    EXPECT_LE(log.lines().size(), 10u) << f.start << "\n" << log.text();
  }
  EXPECT_EQ(ok("/control/gains").as_map(), gains.as_map());
  EXPECT_EQ(ok("/control/modes").as_array(), modes.as_array());
}

// A gains or modes request taken ends the spell of refusals before it at once, however soon it
// comes, so a refusal after it is said again: each request is answered, and a refused one with
// the settings in force, so only the log says why. Ended only a second after the last refusal,
// an ankle split, all PD taken 0.5 s later and a wrist split 3 s later left the wrist's refusal
// unsaid.
TEST_F(ServerRig, ATakenSettingEndsTheRefusalsBeforeItAtOnce) {
  const Value gains = ok("/control/gains");
  const Value modes = ok("/control/modes");
  const auto with = [](std::vector<std::pair<int, int>> changed) {
    Value::Array m(32, Value(static_cast<int>(ControlMode::PD)));
    for (const auto& [j, mode] : changed) m[static_cast<std::size_t>(j)] = Value(mode);
    return Value(m);
  };
  constexpr int kEffort = static_cast<int>(ControlMode::EFFORT);
  constexpr int kVelocity = static_cast<int>(ControlMode::VELOCITY);
  struct Case {
    const char* key;
    Value refused, taken, refused_again;
    std::vector<std::string> lines;  // what the log says, in this order
  };
  const Case cases[] = {
      {"/control/modes",
       with({{4, kEffort}, {5, kEffort}}),
       modes,
       with({{23, kVelocity}, {24, kVelocity}}),
       {"Control modes refused: the ankle linkage joints",
        "Control modes accepted again, 1 splitting a linkage before",
        "Control modes refused: the wrist linkage joints"}},
      {"/control/modes",
       with({{0, 77}}),
       modes,
       with({{3, 78}}),
       {"Invalid control mode 77 for joint 0.",
        "Control modes accepted again, 1 with an invalid mode before",
        "Invalid control mode 78 for joint 3."}},
      {"/control/modes",
       Value(Value::Array(31, Value(9))),
       modes,
       Value(Value::Array(33, Value(9))),
       {"Incompatible modes length.", "Control modes accepted again, 1 of an incompatible length",
        "Incompatible modes length."}},
      {"/control/gains",
       Value(Value::Map{{"pd_control_kp", vec(31, 1.0)}}),
       gains,
       Value(Value::Map{{"pd_control_kd", vec(32, -1.0)}}),
       {"Invalid gains: pd_control_kp",
        "Gains accepted again, 1 requests with invalid gains before",
        "Invalid gains: pd_control_kd"}},
      {"/control/gains",
       Value(Value::Map{{"kp", vec(32, 1.0)}}),
       gains,
       Value(Value::Map{{"kd", vec(32, 1.0)}}),
       {"Invalid gain key: kp", "Gains accepted again, 1 requests with an invalid gain key before",
        "Invalid gain key: kd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines.front());
    LogCapture log("INFO", "%v");
    for (const Value* request : {&c.refused, &c.taken, &c.refused_again}) {
      const auto replies = get(c.key, *request);
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_TRUE(replies[0].ok) << replies[0].payload_text();
    }
    // Every line but the receipts, which are said once a second.
    std::vector<std::string> said;
    for (const auto& line : log.lines()) {
      if (!line.starts_with(">>")) said.push_back(line);
    }
    ASSERT_EQ(said.size(), c.lines.size()) << log.text();
    for (std::size_t i = 0; i < said.size(); ++i) {
      EXPECT_THAT(said[i], ::testing::HasSubstr(c.lines[i])) << i;
    }
    // Ends the spell the last refusal started, which the next case would see end.
    ok(c.key, c.taken);
  }
  EXPECT_EQ(ok("/control/gains").as_map(), gains.as_map());
  EXPECT_EQ(ok("/control/modes").as_array(), modes.as_array());
}

TEST_F(ServerRig, JointCommandIsStoredInDegreesWithTheWristsClamped) {
  Eigen::VectorXd command = Eigen::VectorXd::Zero(32);
  command[23] = 1.2;
  command[31] = -0.7;
  command[0] = 0.1;
  put("/control/joints/position", pack(Value(command)));
  put("/control/joints/current", pack(Value(Value::Array(32, Value(0.5)))));
  for (int i = 0; i < 100 && server_->control_commands_copy().current[0] != 0.5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto record = server_->control_commands_copy();
  EXPECT_NEAR(record.position[23], kWristRollReachUp, 1e-9);
  EXPECT_NEAR(record.position[31], -kWristDescribedEnd, 1e-9);
  EXPECT_NEAR(record.position[0], 0.1 * 180.0 / M_PI, 1e-9);
  EXPECT_EQ(record.current, std::vector<double>(32, 0.5));
}

// Impedance samples switch the upper body to its mixed mode; the next joint command puts the
// modes and gains in force before back, and only then is stored.
TEST_F(ServerRig, ImpedanceModeComesAndGoesWithTheCommands) {
  start_ticking();
  wait_ticks(20);
  const auto before = server_->control_commands_copy();
  std::vector<double> measured;
  {
    std::lock_guard lock(server_->state_lock);
    measured = server_->states.position;
  }
  const Eigen::VectorXd target = Eigen::Map<const Eigen::VectorXd>(measured.data(), 32);
  put("/control/impedance", pack(Value(Value::Map{{"position", target}})));
  for (int i = 0; i < 100 && !server_->impedance_controller().enabled(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(server_->impedance_controller().enabled());
  const auto mixed = server_->control_commands_copy();
  EXPECT_EQ(mixed.control_mode[12], static_cast<int>(ControlMode::CURRENT));
  EXPECT_EQ(mixed.control_mode[0], static_cast<int>(ControlMode::PD));

  put("/control/joints/position", pack(vec(32, 0.0)));
  for (int i = 0; i < 100 && server_->impedance_controller().enabled(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(server_->impedance_controller().enabled());
  const auto after = server_->control_commands_copy();
  EXPECT_EQ(after.control_mode, before.control_mode);
  EXPECT_EQ(after.pd_control_kp, before.pd_control_kp);
}

// The issue's use: an arm raised by joint commands, then one impedance sample of the posture it
// measures. Between samples the tick keeps applying the law to the posture it measures, so the
// arm stays where the sample put it instead of turning on under the current of one instant.
TEST_F(ServerRig, OneImpedanceSampleHoldsARaisedArm) {
  calibrate();
  start_ticking();
  wait_ticks(20);
  ASSERT_EQ(ok("/control/enable", Value("ON")).as_str(), "OK");
  const auto measured = [&] {
    std::lock_guard lock(server_->state_lock);
    return std::make_pair(
        Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(server_->states.position.data(), 32)),
        Eigen::VectorXd(Eigen::Map<const Eigen::VectorXd>(server_->states.velocity.data(), 32)));
  };
  Eigen::VectorXd raised = measured().first;
  raised[18] = -0.8;  // left shoulder pitch
  raised[21] = -1.0;  // left elbow
  put("/control/joints/position", pack(Value(raised)));
  // There, less what the PD hold sags under the arm's weight, and at rest.
  ASSERT_TRUE(eventually([&] {
    const auto [q, qd] = measured();
    return std::abs(q[18] - raised[18]) < 0.15 && std::abs(q[21] - raised[21]) < 0.15 &&
           qd.cwiseAbs().maxCoeff() < 0.01;
  }));

  const Eigen::VectorXd held = measured().first;
  put("/control/impedance", pack(Value(Value::Map{{"position", held}})));
  ASSERT_TRUE(eventually([&] { return server_->impedance_controller().enabled(); }));
  double worst = 0.0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (std::chrono::steady_clock::now() < until) {
    const Eigen::VectorXd q = measured().first;
    worst = std::max({worst, std::abs(q[18] - held[18]), std::abs(q[21] - held[21])});
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LT(worst, 0.03);
}

// The joints' control modes of a "/control/modes" reply.
std::vector<int> modes_of(const Value& reply) {
  std::vector<int> modes;
  for (const auto& m : reply.as_array()) modes.push_back(static_cast<int>(m.as_int()));
  return modes;
}

// How old the readings are that the PD law acts on: a tick, as on the robot, or two, as when a
// loaded host takes every reply at the tick after its own.
enum class Reading { A_TICK_OLD, TWO_TICKS_OLD };

std::string reading_name(Reading r) {
  return r == Reading::A_TICK_OLD ? "read_a_tick_old" : "read_two_ticks_old";
}

// A robot whose devices carry the body's weight, in device time the test steps: servos on, then
// the left arm raised by a position command (in the server's PD mode) and at rest there.
class RaisedArm : public ServerRig {
 protected:
  bool stepped_devices() const override { return true; }

  Eigen::VectorXd measured() {
    const std::vector<double> q = measured_positions();
    return Eigen::Map<const Eigen::VectorXd>(q.data(), 32);
  }

  void switch_the_servos_on() {
    calibrate();
    step_ticks(20);
    server_->_set_command(ControlInterfaces::POSITION, measured_positions());
    ASSERT_EQ(server_->control_system().robot_control_set_task_command(TaskCommand::TASK_SERVO_ON),
              velmora_core::FunctionResult::SUCCESS);
    ASSERT_TRUE(eventually([&] {
      step_ticks(1);
      return enabled_actuators() == simulated_actuators();
    })) << enabled_actuators();
  }

  // Raises it to raised_.
  void raise_the_arm() {
    ASSERT_NO_FATAL_FAILURE(switch_the_servos_on());
    raised_ = measured();
    raised_[18] = -0.8;  // left shoulder pitch
    raised_[21] = -1.0;  // left elbow
    put("/control/joints/position", pack(Value(raised_)));
    ASSERT_TRUE(eventually([&] {
      return std::abs(server_->control_commands_copy().position[18] - raised_[18] * 180.0 / M_PI) <
             1e-6;
    }));
    step_ticks(800);
    ASSERT_LT(std::abs(measured()[18] - raised_[18]), 0.15);
  }

  // From now on every actuator answers each reading a round late, so the PD law acts on readings
  // one tick old, as on the robot: on the test's clock a reading is otherwise the tick's own, and
  // a law that rings on the robot may settle here. The rounds wait the tick's own millisecond, no
  // longer: a reply a slow build sends later is taken at the next tick, two ticks old, as the
  // robot's tick takes it.
  void read_a_round_late() {
    server_->robot_interface().actuator_group->reply_timeout_s = kTickReplyWait;
    for (const auto& name : segment_.sim->names()) {
      if (name.starts_with("joint")) {
        segment_.sim->set_faults(name, {.readings_a_round_late = true});
      }
    }
  }
  // As read_a_round_late, and every reply also comes after the tick's wait (1.5 ms against its
  // 1 ms), so the tick takes it at the next one: the law acts on readings two ticks old, as it
  // does on a loaded host.
  void reply_a_round_late() {
    server_->robot_interface().actuator_group->reply_timeout_s = kTickReplyWait;
    for (const auto& name : segment_.sim->names()) {
      if (name.starts_with("joint")) {
        segment_.sim->set_faults(name, {.reply_delay_s = 0.0015, .readings_a_round_late = true});
      }
    }
  }
  static constexpr double kTickReplyWait = 0.001;  // s: the tick's own, ActuatorZDVDRGroup's
  void delay_readings(Reading reading) {
    if (reading == Reading::TWO_TICKS_OLD) {
      reply_a_round_late();
    } else {
      read_a_round_late();
    }
  }

  Eigen::VectorXd raised_;  // rad
};

// The raised arm then held by one impedance sample of its posture, which the loop's ticks keep
// applying.
class RaisedArmInImpedanceMode : public RaisedArm {
 protected:
  void raise_the_arm_and_hold_it_by_one_sample() {
    ASSERT_NO_FATAL_FAILURE(raise_the_arm());

    put("/control/impedance", pack(Value(Value::Map{{"position", measured()}})));
    ASSERT_TRUE(eventually([&] { return server_->impedance_controller().enabled(); }));
    step_ticks(40);
    ASSERT_GT(actuators_in_mode(velmora_devices::ControlMode::CURRENT), 0u);
  }

  // Over `ticks` ticks, the upper-body joint that moves furthest from `from`, and how far (rad).
  std::pair<int, double> furthest_upper_body_move(const Eigen::VectorXd& from, int ticks) {
    std::pair<int, double> worst{-1, 0.0};
    for (int tick = 0; tick < ticks; ++tick) {
      step_ticks(1);
      const Eigen::VectorXd q = measured();
      for (int j = 12; j < 32; ++j) {
        if (std::abs(q[j] - from[j]) > worst.second) worst = {j, std::abs(q[j] - from[j])};
      }
    }
    return worst;
  }
};

// A joint-command sample the server refuses still ends the impedance mode, and then hands
// nothing over of its own: the mode's end itself takes the actuators out of current mode, held
// at the posture they are in. Left with the law's last currents, the waist and the raised arm
// ran to their range ends within 1.4 s.
struct RefusedSample {
  const char* name;
  const char* key;  // after "/control/joints/"
  std::function<std::vector<std::uint8_t>(const Eigen::VectorXd& posture)> payload;
};

void PrintTo(const RefusedSample& c, std::ostream* out) { *out << c.name; }

class ImpedanceEndsOnARefusedSample : public RaisedArmInImpedanceMode,
                                      public ::testing::WithParamInterface<RefusedSample> {};

Eigen::VectorXd with_entry(Eigen::VectorXd v, int at, double x) {
  v[at] = x;
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ImpedanceEndsOnARefusedSample,
    ::testing::Values(
        RefusedSample{"thirty_one_values", "position",
                      [](const Eigen::VectorXd& q) { return pack(Value(q.head(31).eval())); }},
        RefusedSample{"a_text", "position",
                      [](const Eigen::VectorXd&) { return pack(Value("up")); }},
        RefusedSample{"a_map", "position",
                      [](const Eigen::VectorXd& q) {
                        return pack(Value(Value::Map{{"position", q}}));
                      }},
        RefusedSample{
            "not_a_number", "position",
            [](const Eigen::VectorXd& q) { return pack(Value(with_entry(q, 18, std::nan("")))); }},
        RefusedSample{"infinite_velocity", "velocity",
                      [](const Eigen::VectorXd&) {
                        return pack(Value(with_entry(Eigen::VectorXd::Zero(32), 21,
                                                     std::numeric_limits<double>::infinity())));
                      }},
        RefusedSample{"empty_payload", "current",
                      [](const Eigen::VectorXd&) { return std::vector<std::uint8_t>{}; }},
        RefusedSample{"not_messagepack", "position",
                      [](const Eigen::VectorXd&) {
                        return std::vector<std::uint8_t>{0xc1, 0x00, 0xff};
                      }},
        RefusedSample{"capitalised_type", "Position",
                      [](const Eigen::VectorXd& q) { return pack(Value(q)); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ImpedanceEndsOnARefusedSample, TheArmsHoldWhereTheyAreOutOfCurrentMode) {
  const RefusedSample& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(raise_the_arm_and_hold_it_by_one_sample());

  const Eigen::VectorXd held = measured();
  put(std::string("/control/joints/") + c.key, c.payload(held));
  ASSERT_TRUE(eventually([&] { return !server_->impedance_controller().enabled(); }));
  // One tick takes every actuator out of current mode, still enabled.
  step_ticks(1);
  EXPECT_TRUE(eventually([&] {
    return actuators_in_mode(velmora_devices::ControlMode::CURRENT) == 0;
  })) << actuators_in_mode(velmora_devices::ControlMode::CURRENT);
  EXPECT_EQ(enabled_actuators(), simulated_actuators());

  // Five seconds of the devices' time: no upper-body joint leaves where it was.
  const auto [joint, moved] = furthest_upper_body_move(held, 2000);
  EXPECT_LT(moved, 0.05) << "joint " << joint;
  EXPECT_FALSE(server_->impedance_controller().enabled());
}

// The mode's end aims each held joint past where it is by its weight over the stiffness its PD
// law exerts. A client's stiffness above what the tick holds is bounded in the law, so aimed by
// the client's own, a raised arm held with kp 1e5 sagged by its weight over the bound: the
// shoulder 0.023 rad, the elbow 0.007.
TEST_F(RaisedArmInImpedanceMode, TheHoldAtTheModesEndCountsTheStiffnessTheLawExerts) {
  Eigen::VectorXd kp = ok("/control/gains").find("pd_control_kp")->to_vector();
  for (const int j : {18, 19, 20, 21}) kp[j] = 1e5;  // the left shoulder and elbow
  ok("/control/gains", Value(Value::Map{{"pd_control_kp", kp}}));
  ASSERT_NO_FATAL_FAILURE(raise_the_arm_and_hold_it_by_one_sample());

  const Eigen::VectorXd held = measured();
  put("/control/joints/position", pack(Value(held.head(31).eval())));
  ASSERT_TRUE(eventually([&] { return !server_->impedance_controller().enabled(); }));
  EXPECT_EQ(server_->control_commands_copy().pd_control_kp[21], 1e5);
  step_ticks(800);
  const Eigen::VectorXd q = measured();
  for (const int j : {18, 19, 20, 21}) {
    EXPECT_LT(std::abs(q[j] - held[j]), 0.002) << "joint " << j;
  }
}

// Servo off ends the impedance mode as a joint command does: the law writes no currents while
// the servos are off. Servo on then holds the posture measured just before it, in the modes the
// mode had saved, whether the mode ended at the servo off or a sample started it again while
// the servos were off. Left on, the mode brought the waist, shoulders and elbows back on in
// current mode, driven towards the last sample's targets, and the head and wrists back to
// theirs: an arm that dropped while the servos were off was pulled back up. No tick runs between
// the drop and the servo on, so a hold at the last tick's posture would pull it back up too.
// A reply lost on the network when servo on reads the posture is read again: held at the last
// posture read instead, the dropped arm was pulled back up.
struct ServoCycle {
  const char* name;
  bool sample_while_off;
  int replies_lost_at_servo_on = 0;  // of the dropped shoulder's actuator
};

void PrintTo(const ServoCycle& c, std::ostream* out) { *out << c.name; }

class ServoOffAndOnEndTheImpedanceMode : public RaisedArmInImpedanceMode,
                                         public ::testing::WithParamInterface<ServoCycle> {};

INSTANTIATE_TEST_SUITE_P(Cases, ServoOffAndOnEndTheImpedanceMode,
                         ::testing::Values(ServoCycle{"ended_at_servo_off", false},
                                           ServoCycle{"started_again_while_off", true},
                                           ServoCycle{"a_reply_lost_at_servo_on", true, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(ServoOffAndOnEndTheImpedanceMode, ServoOnHoldsItsPostureInTheSavedModes) {
  const Value modes = ok("/control/modes");
  ASSERT_NO_FATAL_FAILURE(raise_the_arm_and_hold_it_by_one_sample());

  ASSERT_EQ(ok("/control/enable", Value("OFF")).as_str(), "OK");
  EXPECT_FALSE(server_->impedance_controller().enabled());
  ASSERT_TRUE(eventually([&] {
    step_ticks(1);
    return enabled_actuators() == 0;
  })) << enabled_actuators();
  step_ticks(40);
  const auto currents = server_->control_commands_copy().current;
  EXPECT_EQ(std::vector<double>(currents.begin() + 12, currents.end()),
            std::vector<double>(20, 0.0));
  if (GetParam().sample_while_off) {
    put("/control/impedance", pack(Value(Value::Map{{"position", measured()}})));
    ASSERT_TRUE(eventually([&] { return server_->impedance_controller().enabled(); }));
    step_ticks(10);
  }

  // The raised shoulder drops 0.3 rad, as it would under the arm's weight with its servo off.
  const int shoulder = 18;
  const double dropped = measured()[shoulder] + 0.3;
  const std::string device = "joint" + std::to_string(shoulder);
  segment_.sim->set_position(
      device,
      segment_.sim->state(device).position +
          velmora_qvx::robot::qv1::qv1_joint_table()[shoulder].direction * 0.3 * 180.0 / M_PI);
  segment_.sim->set_faults(device, {.lost_replies = GetParam().replies_lost_at_servo_on});

  ASSERT_EQ(ok("/control/enable", Value("ON")).as_str(), "OK");
  EXPECT_FALSE(server_->impedance_controller().enabled());
  const Eigen::VectorXd held = measured();
  EXPECT_NEAR(held[shoulder], dropped, 1e-3);
  step_ticks(1);
  EXPECT_EQ(actuators_in_mode(velmora_devices::ControlMode::CURRENT), 0u);
  EXPECT_EQ(enabled_actuators(), simulated_actuators());
  EXPECT_EQ(modes_of(ok("/control/modes")), modes_of(modes));

  // Five seconds of the devices' time: no upper-body joint leaves the posture of servo on.
  const auto [joint, moved] = furthest_upper_body_move(held, 2000);
  EXPECT_LT(moved, 0.05) << "joint " << joint;

  // A later sample starts the mode again.
  put("/control/impedance", pack(Value(Value::Map{{"position", measured()}})));
  EXPECT_TRUE(eventually([&] { return server_->impedance_controller().enabled(); }));
}

// The set-points of kind `set` the simulated actuator of `joint` received, oldest first.
std::vector<double> set_points_to(velmora_devices::DeviceSimulator& sim, int joint,
                                  velmora_qvx::sdk::velmora_works::ZDFastIdentifier set) {
  namespace vw = velmora_qvx::sdk::velmora_works;
  std::vector<double> out;
  for (const auto& d : sim.received("joint" + std::to_string(joint))) {
    if (d.port != vw::VelmoraActuatorUDPPort::FAST || d.data.empty() || d.data[0] != set.value()) {
      continue;
    }
    if (const auto v = vw::decode_set_point(d.data)) out.push_back(*v);
  }
  return out;
}

// Effort limits of the QV1 T1 description, N·m.
constexpr double kElbowEffortLimit = 30.0;    // l_elbow_pitch
constexpr double kHeadYawEffortLimit = 10.0;  // head_yaw
constexpr double kWristEffortLimit = 10.0;    // l_wrist_roll, l_wrist_pitch and the right's

// N·m per ampere of an upper-body joint's current: the torque constants the impedance mode
// divides its torques by.
double torque_per_ampere(int joint) {
  return velmora_qvx::algorithm::qv1::UpbodyImpedanceController::current_to_torque()
      [static_cast<std::size_t>(joint - 12)];
}

// The torque joint `joint` (robot order) is sent per unit of a torque set-point.
double kinetic_ratio(int joint) {
  const auto& row = velmora_qvx::robot::qv1::qv1_joint_table()[static_cast<std::size_t>(joint)];
  return row.torque_factor * row.reduction_ratio;
}

// The raised elbow (joint 21, which carries the forearm) in PD mode under a client's gains,
// ordinary and hostile. The gains are stored as given; what bounds them is the command: every
// torque the elbow's actuator is sent, from the arm's raising on, is finite and within the
// joint's effort limit. Sent unbounded, the raising itself asked 112 N·m of a 30 N·m joint, a
// stiffness of 1e20 asked for 7.9e16 N·m, and from about 1e45 the torque was no longer a finite
// number on the wire: the actuator dropped it and the elbow fell 2.48 rad within a second.
// Now the elbow stays raised under any stiffness and any damping: the law's damping is at most
// half of what undamps the joint by itself with a reading two ticks old (6.18 N·m·s/rad here).
// Beyond about twice that (kd h / J above 2: 40 N·m·s/rad on this elbow) the law reversed the
// joint's speed every tick: with the torque bounded it chattered at the effort limit, a brake
// that does not see the weight within a tick, and the forearm crept down 0.25 rad in 1.5 s. And
// its stiffness is at most half of what its tick holds at that damping (214 N·m/rad at the
// default 3.1): with the torque bounded, a stiffer law rang at the effort limit, the elbow
// swinging about 0.09 rad each way at its 8 rad/s. It now holds within 0.01 rad.
struct ElbowGains {
  const char* name;
  double kp, kd;  // N·m/rad, N·m·s/rad
};

void PrintTo(const ElbowGains& c, std::ostream* out) { *out << c.name; }

class RaisedElbowUnderAClientsGains : public RaisedArm,
                                      public ::testing::WithParamInterface<ElbowGains> {};

constexpr double kLargest = std::numeric_limits<double>::max();

INSTANTIATE_TEST_SUITE_P(
    Gains, RaisedElbowUnderAClientsGains,
    ::testing::Values(ElbowGains{"defaults", 112.06, 3.1}, ElbowGains{"kp_100", 100.0, 3.1},
                      ElbowGains{"kp_1e3", 1e3, 3.1}, ElbowGains{"kp_1e20", 1e20, 3.1},
                      ElbowGains{"kp_1e45", 1e45, 3.1}, ElbowGains{"kp_largest", kLargest, 3.1},
                      ElbowGains{"kd_30", 112.06, 30.0}, ElbowGains{"kd_1e3", 112.06, 1e3},
                      ElbowGains{"kd_1e20", 112.06, 1e20}, ElbowGains{"kd_1e45", 112.06, 1e45},
                      ElbowGains{"kd_largest", 112.06, kLargest},
                      ElbowGains{"both_largest", kLargest, kLargest}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(RaisedElbowUnderAClientsGains, ItsTorqueStaysWithinTheEffortLimit) {
  namespace vw = velmora_qvx::sdk::velmora_works;
  const ElbowGains& c = GetParam();
  constexpr int kElbow = 21;
  ASSERT_NO_FATAL_FAILURE(raise_the_arm());

  const Value gains = ok("/control/gains");
  Eigen::VectorXd kp = gains.find("pd_control_kp")->to_vector();
  Eigen::VectorXd kd = gains.find("pd_control_kd")->to_vector();
  kp[kElbow] = c.kp;
  kd[kElbow] = c.kd;
  const Value stored =
      ok("/control/gains", Value(Value::Map{{"pd_control_kp", kp}, {"pd_control_kd", kd}}));
  EXPECT_EQ(stored.find("pd_control_kp")->to_vector()[kElbow], c.kp);
  EXPECT_EQ(stored.find("pd_control_kd")->to_vector()[kElbow], c.kd);
  // The gains take effect with the next joint command: the posture it was raised to.
  const std::size_t before =
      set_points_to(*segment_.sim, kElbow, vw::ZDFastIdentifier::SET_TORQUE).size();
  server_->_set_command(ControlInterfaces::POSITION,
                        std::vector<double>(raised_.data(), raised_.data() + 32));

  // The weight pulls the elbow the way its PD hold sagged. Neither gain rings: how far it falls
  // over 1.5 s, where it rests over the last 0.5 s, how far it swings over the last second.
  const double start = measured()[kElbow];
  const double down = start > raised_[kElbow] ? 1.0 : -1.0;
  double fall = 0.0, late_sum = 0.0;
  double low = std::numeric_limits<double>::infinity(), high = -low;
  constexpr int kTicks = 600, kLate = 200, kLastSecond = 400;
  for (int tick = 0; tick < kTicks; ++tick) {
    step_ticks(1);
    const double moved = down * (measured()[kElbow] - start);
    fall = std::max(fall, moved);
    if (tick >= kTicks - kLate) late_sum += moved;
    if (tick >= kTicks - kLastSecond) {
      low = std::min(low, moved);
      high = std::max(high, moved);
    }
  }
  EXPECT_LT(late_sum / kLate, 0.01);  // rad
  EXPECT_LT(fall, 0.01);              // rad
  EXPECT_LE(high - low, 0.01);        // rad
  const auto torques = set_points_to(*segment_.sim, kElbow, vw::ZDFastIdentifier::SET_TORQUE);
  EXPECT_GT(torques.size(), before + 500);
  for (const double t : torques) {
    ASSERT_TRUE(std::isfinite(t));
    ASSERT_LE(std::abs(t) * kinetic_ratio(kElbow), kElbowEffortLimit * (1.0 + 1e-6)) << t;
  }
  std::lock_guard lock(server_->state_lock);
  EXPECT_LE(std::abs(server_->states.effort[kElbow]), kElbowEffortLimit * (1.0 + 1e-6));
}

// Over the last `last` of `ticks` ticks, the joint that swings furthest and its swing, peak to
// peak (rad).
std::pair<int, double> widest_swing(const std::function<void()>& tick,
                                    const std::function<Eigen::VectorXd()>& measured, int ticks,
                                    int last) {
  Eigen::VectorXd low = Eigen::VectorXd::Constant(32, std::numeric_limits<double>::infinity());
  Eigen::VectorXd high = -low;
  for (int t = 0; t < ticks; ++t) {
    tick();
    if (t < ticks - last) continue;
    const Eigen::VectorXd q = measured();
    low = low.cwiseMin(q);
    high = high.cwiseMax(q);
  }
  Eigen::Index joint = 0;
  const double swing = (high - low).maxCoeff(&joint);
  return {static_cast<int>(joint), swing};
}

// One joint of the raised arm's robot under a client's stiffness past what its tick holds, every
// other gain at its default, the readings a tick old as on the robot or two as on a loaded host:
// the raised elbow, the left ankle pitch under the foot's weight (a linkage joint), the head's
// pitch under the head's. The stiffness is stored as given, and the law exerts no more than its
// tick holds: over the last second of 1.5 s no joint swings more than 0.01 rad. Exerted as given,
// the elbow swung 0.02-0.10 rad at 2e3 (the default is 112.06), its torque flipping between its
// limits, ±30 N·m, and 0.15 rad at 1e45; the ankle pitch at 500 (default 10.98) swung 0.099 rad,
// its published effort flipping between ±22.8 N·m. Bounded for readings a tick old only, with
// readings two ticks old the elbow at 2e3 swung 0.085 rad, the ankle pitch at 500 0.23 rad.
struct StiffJoint {
  const char* name;
  int joint;
  double kp;              // N·m/rad
  bool undamped = false;  // its damping 0 too: the law damps as the stiffness needs
};

void PrintTo(const StiffJoint& c, std::ostream* out) { *out << c.name; }

class StiffJointsHoldStill : public RaisedArm,
                             public ::testing::WithParamInterface<std::tuple<StiffJoint, Reading>> {
 protected:
  // Stores `kp` as the client's gains request, then commands the raised posture again, joint
  // `joint` 0.02 rad further (a step that sets a loop past its edge ringing): the gains take
  // effect with the next command.
  void request_stiffness(const Eigen::VectorXd& kp, int joint, bool undamped) {
    delay_readings(std::get<Reading>(GetParam()));
    Value::Map gains{{"pd_control_kp", kp}};
    if (undamped) {
      Eigen::VectorXd kd = ok("/control/gains").find("pd_control_kd")->to_vector();
      kd[joint] = 0.0;
      gains.emplace_back("pd_control_kd", kd);
    }
    const Value stored = ok("/control/gains", Value(gains));
    EXPECT_EQ(stored.find("pd_control_kp")->to_vector(), kp);
    Eigen::VectorXd target = raised_;
    target[joint] += 0.02;
    server_->_set_command(ControlInterfaces::POSITION,
                          std::vector<double>(target.data(), target.data() + 32));
  }
  std::pair<int, double> widest_swing_over_the_last_second() {
    return widest_swing([&] { step_ticks(1); }, [&] { return measured(); }, 600, 400);
  }
};

INSTANTIATE_TEST_SUITE_P(
    Gains, StiffJointsHoldStill,
    ::testing::Combine(::testing::Values(StiffJoint{"elbow_2e3", 21, 2e3},
                                         StiffJoint{"elbow_1e5", 21, 1e5},
                                         StiffJoint{"elbow_1e45", 21, 1e45},
                                         StiffJoint{"elbow_largest", 21, kLargest},
                                         StiffJoint{"ankle_pitch_500", 4, 500.0},
                                         StiffJoint{"ankle_pitch_1e20", 4, 1e20},
                                         StiffJoint{"head_pitch_1e4", 16, 1e4},
                                         StiffJoint{"elbow_2e3_undamped", 21, 2e3, true},
                                         StiffJoint{"elbow_1e5_undamped", 21, 1e5, true},
                                         StiffJoint{"elbow_1e45_undamped", 21, 1e45, true},
                                         StiffJoint{"elbow_largest_undamped", 21, kLargest, true},
                                         StiffJoint{"ankle_pitch_500_undamped", 4, 500.0, true},
                                         StiffJoint{"ankle_pitch_1e20_undamped", 4, 1e20, true},
                                         StiffJoint{"head_pitch_1e4_undamped", 16, 1e4, true}),
                       ::testing::Values(Reading::A_TICK_OLD, Reading::TWO_TICKS_OLD)),
    [](const auto& info) {
      return std::string(std::get<StiffJoint>(info.param).name) + "_" +
             reading_name(std::get<Reading>(info.param));
    });

TEST_P(StiffJointsHoldStill, NoJointSwings) {
  const StiffJoint& c = std::get<StiffJoint>(GetParam());
  ASSERT_NO_FATAL_FAILURE(raise_the_arm());
  Eigen::VectorXd kp = ok("/control/gains").find("pd_control_kp")->to_vector();
  kp[c.joint] = c.kp;
  request_stiffness(kp, c.joint, c.undamped);
  const auto [joint, swing] = widest_swing_over_the_last_second();
  EXPECT_LE(swing, 0.01) << "joint " << joint;
}

// Currents and torques a client streams, in current and effort mode: each reaches the actuators
// within the joint's effort limit, an ordinary one as it was asked, and the joint's published
// current is the one its actuator's torque implies. Sent as they were, 1000 A on the head yaw
// turned it at the simulator's speed cap under 3060 N·m and 1e30 A gave 3e30 N·m; the wrist
// linkage's actuators got the torques its conversion made of 1e30 N·m. The published current
// read 0.0 always.
struct StreamedCommand {
  const char* name;
  ControlInterfaces type;
  std::vector<int> joints;  // given `value`, in the type's mode; a linkage pair's joints together
  double value;             // A or N·m
  bool ordinary;            // sent as it was asked, and read back
};

void PrintTo(const StreamedCommand& c, std::ostream* out) { *out << c.name; }

class StreamedCommandsWithinTheEffortLimit : public RaisedArm,
                                             public ::testing::WithParamInterface<StreamedCommand> {
};

const std::vector<int> kHeadYaw{15};
const std::vector<int> kWrists{23, 24, 30, 31};

INSTANTIATE_TEST_SUITE_P(
    Commands, StreamedCommandsWithinTheEffortLimit,
    ::testing::Values(
        StreamedCommand{"current_0_3", ControlInterfaces::CURRENT, kHeadYaw, 0.3, true},
        StreamedCommand{"current_1e3", ControlInterfaces::CURRENT, kHeadYaw, 1e3, false},
        StreamedCommand{"current_1e30", ControlInterfaces::CURRENT, kHeadYaw, 1e30, false},
        StreamedCommand{"current_largest", ControlInterfaces::CURRENT, kHeadYaw, -kLargest, false},
        StreamedCommand{"effort_2", ControlInterfaces::EFFORT, kHeadYaw, 2.0, true},
        StreamedCommand{"effort_1e3", ControlInterfaces::EFFORT, kHeadYaw, 1e3, false},
        StreamedCommand{"effort_1e30", ControlInterfaces::EFFORT, kHeadYaw, 1e30, false},
        StreamedCommand{"effort_largest", ControlInterfaces::EFFORT, kHeadYaw, kLargest, false},
        StreamedCommand{"wrist_effort_1e30", ControlInterfaces::EFFORT, kWrists, 1e30, false},
        StreamedCommand{"wrist_effort_largest", ControlInterfaces::EFFORT, kWrists, -kLargest,
                        false}),
    [](const auto& info) { return std::string(info.param.name); });

// The most an actuator of a QV1 T1 wrist linkage needs to give its joints `limit` (N·m, or
// deg/s for `quantity` velocity) at the linkage's neutral pose, where the conversion is linear:
// what its actuators may be sent in joint space, and no more.
double wrist_actuator_bound(int joint, double limit,
                            std::array<double, 2> velmora_qvx::robot::qv1::PairValues::*quantity) {
  using namespace velmora_qvx::robot::qv1;
  const bool left = joint == 23 || joint == 24;
  const auto solver =
      make_linkage_pair(LinkageKind::WRIST, SolverVariant::T1, left ? "left" : "right");
  const std::size_t slot = joint == 23 || joint == 30 ? 0 : 1;
  double most = 0.0;
  for (const double a : {-limit, limit}) {
    for (const double b : {-limit, limit}) {
      PairValues joints;
      joints.*quantity = {a, b};
      most = std::max(most, std::abs((solver->inverse(joints).*quantity)[slot]));
    }
  }
  return most;
}
double wrist_actuator_limit(int joint) {
  return wrist_actuator_bound(joint, kWristEffortLimit,
                              &velmora_qvx::robot::qv1::PairValues::torque);
}

TEST_P(StreamedCommandsWithinTheEffortLimit, EachIsSentWithinTheJointsLimit) {
  namespace vw = velmora_qvx::sdk::velmora_works;
  const StreamedCommand& c = GetParam();
  const bool current = c.type == ControlInterfaces::CURRENT;
  ASSERT_NO_FATAL_FAILURE(switch_the_servos_on());

  std::vector<int> modes = modes_of(ok("/control/modes"));
  for (const int j : c.joints) {
    modes[j] = static_cast<int>(current ? ControlMode::CURRENT : ControlMode::EFFORT);
  }
  Value::Array mode_values;
  for (const int m : modes) mode_values.emplace_back(m);
  ok("/control/modes", Value(mode_values));
  Eigen::VectorXd command = Eigen::VectorXd::Zero(32);
  for (const int j : c.joints) command[j] = c.value;
  put(std::string("/control/joints/") + (current ? "current" : "effort"), pack(Value(command)));
  ASSERT_TRUE(eventually([&] {
    const auto record = server_->control_commands_copy();
    return (current ? record.current : record.effort)[c.joints.front()] == c.value;
  }));
  const auto set = current ? vw::ZDFastIdentifier::SET_CURRENT : vw::ZDFastIdentifier::SET_TORQUE;
  std::map<int, std::size_t> before;  // the set-points sent before the command, in PD mode
  for (const int j : c.joints) before[j] = set_points_to(*segment_.sim, j, set).size();
  step_ticks(100);

  for (const int j : c.joints) {
    SCOPED_TRACE(j);
    // The joint's own limit for a joint its actuator drives alone; the actuator's for a
    // linkage's, whose torques the conversion makes.
    const bool linkage = c.joints.size() > 1;
    const double limit = linkage ? wrist_actuator_limit(j) : kHeadYawEffortLimit;
    const double per_unit = current ? torque_per_ampere(j) : kinetic_ratio(j);
    const auto sent = set_points_to(*segment_.sim, j, set);
    ASSERT_GT(sent.size(), before[j] + 90);
    for (std::size_t k = before[j]; k < sent.size(); ++k) {
      ASSERT_TRUE(std::isfinite(sent[k]));
      ASSERT_LE(std::abs(sent[k]) * per_unit, limit * (1.0 + 1e-6)) << sent[k];
      if (c.ordinary) {
        const double direction = velmora_qvx::robot::qv1::qv1_joint_table()[j].direction;
        EXPECT_NEAR(sent[k], direction * c.value / (current ? 1.0 : per_unit), 1e-6);
      }
    }
    if (linkage) continue;  // a linkage's published torques are its joints', not its actuators'
    std::lock_guard lock(server_->state_lock);
    EXPECT_LE(std::abs(server_->states.effort[j]), limit * (1.0 + 1e-6));
    if (c.ordinary) {
      // Read back: the torque the command gives, and the current that torque implies.
      const double torque = current ? c.value * torque_per_ampere(j) : c.value;
      EXPECT_NEAR(server_->states.effort[j], torque, 1e-4);
      EXPECT_NEAR(server_->states.current[j], torque / torque_per_ampere(j), 1e-4);
    }
  }
}

// The raised arm's shoulder carries the arm in PD mode: its published current is the torque it
// exerts over its torque constant, not 0.
TEST_F(RaisedArm, PublishedCurrentIsWhatTheTorqueImplies) {
  ASSERT_NO_FATAL_FAILURE(raise_the_arm());
  step_ticks(1);
  std::lock_guard lock(server_->state_lock);
  constexpr int kShoulder = 18;
  EXPECT_GT(std::abs(server_->states.effort[kShoulder]), 1.0);
  EXPECT_NEAR(server_->states.current[kShoulder],
              server_->states.effort[kShoulder] / torque_per_ampere(kShoulder), 1e-4);
}

// The linkage joints of a QV1 revision: the ankles and wrists, and the neck where it has one.
std::vector<int> linkage_joints(bool neck) {
  std::vector<int> joints{4, 5, 10, 11, 23, 24, 30, 31};
  if (neck) joints.insert(joints.end(), {15, 16});
  return joints;
}

Value modes_value(const std::vector<int>& modes) {
  Value::Array values;
  for (const int m : modes) values.emplace_back(m);
  return Value(values);
}

// A QV1 revision on stepped devices that carry the body's weight, its servos on holding the
// posture in the server's PD mode.
class LinkageRig : public RaisedArm {
 protected:
  // Every round waits for all its replies: on a slow (sanitized) build a reply a round late
  // reads what the devices did a tick before.
  void SetUp() override {
    RaisedArm::SetUp();
    server_->robot_interface().actuator_group->reply_timeout_s = 0.05;
  }
  virtual std::string mechanism() const { return "T1"; }
  bool neck() const { return mechanism() == "T2" || mechanism() == "T3"; }
  std::string configuration(const std::filesystem::path& dir) const override {
    return "robot: {name: QV1, mechanism: " + mechanism() +
           ", control_period: 0.0025}\n"
           "sensor_usb_imu: {usb: [sim-imu0]}\n"
           "sensor_abs_encoder: {data_path: " +
           (dir / "sensor_offset.json").string() + "}\n" +
           robot_config_yaml("QV1" + mechanism(),
                             velmora_qvx::robot::qv1::qv1_description_joints(neck()));
  }

  // Servos on holding the posture measured then, settled where the weight leaves each joint.
  void hold_the_posture() {
    ASSERT_NO_FATAL_FAILURE(switch_the_servos_on());
    const auto record = server_->control_commands_copy();
    held_.assign(record.position.begin(), record.position.end());
    for (double& x : held_) x *= M_PI / 180.0;
    step_ticks(200);
  }
  // That posture commanded again, as a client streaming it does.
  void command_the_posture() { server_->_set_command(ControlInterfaces::POSITION, held_); }
  void set_modes(const std::vector<int>& modes) {
    ASSERT_EQ(modes_of(ok("/control/modes", modes_value(modes))), modes);
  }

  // Over `ticks` ticks, the linkage joint that moves furthest from where it starts, and how far
  // (degrees).
  std::pair<int, double> furthest_linkage_move(int ticks) {
    const Eigen::VectorXd from = measured();
    std::pair<int, double> worst{-1, 0.0};
    for (int tick = 0; tick < ticks; ++tick) {
      step_ticks(1);
      const Eigen::VectorXd q = measured();
      for (const int j : linkage_joints(neck())) {
        const double moved = std::abs(q[j] - from[j]) * 180.0 / M_PI;
        if (moved > worst.second) worst = {j, moved};
      }
    }
    return worst;
  }

  std::vector<double> held_;  // rad
};

// The linkage rig on the QV1 revision a test's parameter names ("T1", "T2").
class RevisionLinkageRig : public LinkageRig, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string mechanism() const override { return GetParam(); }
};

// One gains request of kp 1e6 on every joint, answered OK, shook all 32 joints of a T1 at their
// torque limits: the ankle rolls swung 29-40° at up to 41 rad/s, the waist 24-26°, and 99.8 % of
// the torque set-points were at the bound. Now, on a T1 and on a T2 (whose neck is a linkage pair
// too), with the default dampings or none (the law damps as the stiffness needs), and readings a
// tick or two ticks old, no joint swings more than 0.01 rad over the last second of 1.5 s. With
// readings two ticks old the law made for one swung an ankle roll 0.40 rad.
class EveryJointStiff
    : public LinkageRig,
      public ::testing::WithParamInterface<std::tuple<const char*, bool, Reading>> {
 protected:
  std::string mechanism() const override { return std::get<const char*>(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Revisions, EveryJointStiff,
                         ::testing::Combine(::testing::Values("T1", "T2"), ::testing::Bool(),
                                            ::testing::Values(Reading::A_TICK_OLD,
                                                              Reading::TWO_TICKS_OLD)),
                         [](const auto& info) {
                           return std::string(std::get<const char*>(info.param)) +
                                  (std::get<bool>(info.param) ? "_undamped_" : "_") +
                                  reading_name(std::get<Reading>(info.param));
                         });

TEST_P(EveryJointStiff, NoJointSwings) {
  ASSERT_NO_FATAL_FAILURE(raise_the_arm());
  delay_readings(std::get<Reading>(GetParam()));
  const Eigen::VectorXd kp = Eigen::VectorXd::Constant(32, 1e6);
  Value::Map gains{{"pd_control_kp", kp}};
  if (std::get<bool>(GetParam())) gains.emplace_back("pd_control_kd", Eigen::VectorXd::Zero(32));
  const Value stored = ok("/control/gains", Value(gains));
  EXPECT_EQ(stored.find("pd_control_kp")->to_vector(), kp);
  server_->_set_command(ControlInterfaces::POSITION,
                        std::vector<double>(raised_.data(), raised_.data() + 32));
  const auto [joint, swing] =
      widest_swing([&] { step_ticks(1); }, [&] { return measured(); }, 600, 400);
  EXPECT_LE(swing, 0.01) << "joint " << joint;
}

// A gains request whose damping is below what the joint's stiffness needs (none, a tenth or a
// fiftieth of the default) with the default stiffness, answered OK and read back as given. The
// law bounded the stiffness to what that small damping holds (6.7 N·m/rad with none, the joint's
// friction alone damping it): the waist roll dropped to its stop, 40.1°, within 2 s; with every
// joint undamped the waist swung 29.6° peak to peak, and the raised arm's waist pitch went to
// 68.6°; the raised elbow alone dropped 42.5°, and a tenth of the dampings let the waist sag 5.9°.
// The law now damps with the least damping that holds the stiffness given: over 3 s no joint
// moves 1° from where the default gains hold it, nor swings 0.01 rad over the last second.
struct SmallDamping {
  const char* name;
  const char* mechanism;
  bool arm_raised;
  std::vector<int> joints;  // given the damping; empty: every joint
  double share;             // of the default damping
};

void PrintTo(const SmallDamping& c, std::ostream* out) { *out << c.name; }

class ADampingTooSmallForTheStiffness
    : public LinkageRig,
      public ::testing::WithParamInterface<std::tuple<SmallDamping, Reading>> {
 protected:
  std::string mechanism() const override { return std::get<SmallDamping>(GetParam()).mechanism; }
};

INSTANTIATE_TEST_SUITE_P(
    Cases, ADampingTooSmallForTheStiffness,
    ::testing::Combine(
        ::testing::Values(SmallDamping{"waist_undamped", "T1", false, {12, 13, 14}, 0.0},
                          SmallDamping{"every_joint_undamped", "T1", false, {}, 0.0},
                          SmallDamping{"every_joint_undamped_arm_raised", "T1", true, {}, 0.0},
                          SmallDamping{"every_joint_undamped_t2", "T2", false, {}, 0.0},
                          SmallDamping{"raised_elbow_undamped", "T1", true, {21}, 0.0},
                          SmallDamping{"every_joint_a_tenth", "T1", true, {}, 0.1},
                          SmallDamping{"every_joint_a_fiftieth", "T1", true, {}, 0.02}),
        ::testing::Values(Reading::A_TICK_OLD, Reading::TWO_TICKS_OLD)),
    [](const auto& info) {
      return std::string(std::get<SmallDamping>(info.param).name) + "_" +
             reading_name(std::get<Reading>(info.param));
    });

TEST_P(ADampingTooSmallForTheStiffness, HoldsWhereTheDefaultGainsHold) {
  const SmallDamping& c = std::get<SmallDamping>(GetParam());
  Eigen::VectorXd target;
  if (c.arm_raised) {
    ASSERT_NO_FATAL_FAILURE(raise_the_arm());
    target = raised_;
  } else {
    ASSERT_NO_FATAL_FAILURE(hold_the_posture());
    target = Eigen::Map<const Eigen::VectorXd>(held_.data(), 32);
  }
  delay_readings(std::get<Reading>(GetParam()));
  step_ticks(200);
  const Eigen::VectorXd held = measured();

  const Value gains = ok("/control/gains");
  const Eigen::VectorXd kp = gains.find("pd_control_kp")->to_vector();
  Eigen::VectorXd kd = gains.find("pd_control_kd")->to_vector();
  for (int j = 0; j < 32; ++j) {
    if (c.joints.empty() || std::find(c.joints.begin(), c.joints.end(), j) != c.joints.end()) {
      kd[j] *= c.share;
    }
  }
  const Value stored = ok("/control/gains", Value(Value::Map{{"pd_control_kd", kd}}));
  EXPECT_EQ(stored.find("pd_control_kd")->to_vector(), kd);
  EXPECT_EQ(stored.find("pd_control_kp")->to_vector(), kp);
  // The gains take effect with the next command: the posture held.
  server_->_set_command(ControlInterfaces::POSITION,
                        std::vector<double>(target.data(), target.data() + 32));

  std::pair<int, double> furthest{-1, 0.0};
  const auto [joint, swing] = widest_swing(
      [&] {
        step_ticks(1);
        Eigen::Index j = 0;
        const double moved = (measured() - held).cwiseAbs().maxCoeff(&j) * 180.0 / M_PI;
        if (moved > furthest.second) furthest = {static_cast<int>(j), moved};
      },
      [&] { return measured(); }, 1200, 400);
  EXPECT_LE(furthest.second, 1.0) << "joint " << furthest.first;
  EXPECT_LE(swing, 0.01) << "joint " << joint;
}

// A damping the law raises settles a step as the default gains do: kd 0, or a tenth of the
// default, on every joint with the default stiffnesses, then a step on one joint of the raised
// arm's robot (0.02 rad; 2°, as a client's nudge), with readings a tick or two ticks old: over
// the last second of 1.5 s no joint swings more than 0.01 rad. Raised only to the least damping
// that kept the stiffness within half the edge, a 0.02 rad step on the elbow, the head pitch or
// an ankle pitch still swung 0.028 rad there, and a 2° step on the head yaw rang for 6 s.
struct RaisedDampingStep {
  const char* name;
  int joint;
  double step;   // rad
  double share;  // of the default damping, on every joint
};

void PrintTo(const RaisedDampingStep& c, std::ostream* out) { *out << c.name; }

class ARaisedDamping
    : public LinkageRig,
      public ::testing::WithParamInterface<std::tuple<RaisedDampingStep, Reading>> {};

constexpr double kTwoDegrees = 2.0 * M_PI / 180.0;

INSTANTIATE_TEST_SUITE_P(
    Steps, ARaisedDamping,
    ::testing::Combine(
        ::testing::Values(RaisedDampingStep{"elbow_undamped", 21, 0.02, 0.0},
                          RaisedDampingStep{"head_pitch_undamped", 16, 0.02, 0.0},
                          RaisedDampingStep{"ankle_pitch_undamped", 4, 0.02, 0.0},
                          RaisedDampingStep{"elbow_a_tenth", 21, 0.02, 0.1},
                          RaisedDampingStep{"head_pitch_a_tenth", 16, 0.02, 0.1},
                          RaisedDampingStep{"ankle_pitch_a_tenth", 4, 0.02, 0.1},
                          RaisedDampingStep{"head_pitch_2_degrees", 16, kTwoDegrees, 0.0},
                          RaisedDampingStep{"head_yaw_2_degrees", 15, kTwoDegrees, 0.0},
                          RaisedDampingStep{"elbow_2_degrees", 21, kTwoDegrees, 0.0}),
        ::testing::Values(Reading::A_TICK_OLD, Reading::TWO_TICKS_OLD)),
    [](const auto& info) {
      return std::string(std::get<RaisedDampingStep>(info.param).name) + "_" +
             reading_name(std::get<Reading>(info.param));
    });

TEST_P(ARaisedDamping, SettlesAStepAsTheDefaultGainsDo) {
  const RaisedDampingStep& c = std::get<RaisedDampingStep>(GetParam());
  ASSERT_NO_FATAL_FAILURE(raise_the_arm());
  delay_readings(std::get<Reading>(GetParam()));
  step_ticks(200);
  const Eigen::VectorXd kd = ok("/control/gains").find("pd_control_kd")->to_vector() * c.share;
  const Value stored = ok("/control/gains", Value(Value::Map{{"pd_control_kd", kd}}));
  EXPECT_EQ(stored.find("pd_control_kd")->to_vector(), kd);
  Eigen::VectorXd target = raised_;
  target[c.joint] += c.step;
  put("/control/joints/position", pack(Value(target)));
  ASSERT_TRUE(eventually([&] {
    return std::abs(server_->control_commands_copy().position[c.joint] -
                    target[c.joint] * 180.0 / M_PI) < 1e-9;
  }));
  const auto [joint, swing] =
      widest_swing([&] { step_ticks(1); }, [&] { return measured(); }, 600, 400);
  EXPECT_LE(swing, 0.01) << "joint " << joint;
}

// Every gain table of the system beside the robot whose joints it drives: the robots' own PD
// gains, the revisions' gain tables, the control models' (stand controllers, walking policies,
// the template), the client tasks' set-up, the impedance mode's and the free drag's mixed modes,
// and the impedance law's stiffness and damping, which the tick closes over the joints as it does
// the PD law's. Each stiffness is below the bound its actuator's law holds at the table's damping
// (and a linkage pair's, below the lower of its two), computed from that robot's own ratings at
// its own period: a table past it would be bounded and would not do what it says. The
// configurations carry no gains; the simulator bridges' tables drive the physics simulator's
// motors at its own step, not these actuators.
struct GainTable {
  std::string name;
  std::string robot;        // which of the robots below
  std::vector<int> joints;  // the robot's, in the table's order
  std::vector<double> kp, kd;
};

GainTable whole_body(std::string name, std::string robot, std::span<const double> kp,
                     std::span<const double> kd) {
  GainTable t{
      std::move(name), std::move(robot), {}, {kp.begin(), kp.end()}, {kd.begin(), kd.end()}};
  for (std::size_t j = 0; j < kp.size(); ++j) t.joints.push_back(static_cast<int>(j));
  return t;
}

GainTable of_model(std::string name, std::string robot, const velmora_core::AlgorithmBase& m) {
  return {std::move(name), std::move(robot), m.index_of_joints_real_robot,
          m.pd_control_kp_real_robot, m.pd_control_kd_real_robot};
}

GainTable of_pd_table(std::string name, std::string robot, const velmora_qvx::tools::PdTable& table,
                      const std::vector<std::string>& joint_names) {
  GainTable t{std::move(name), std::move(robot), {}, {}, {}};
  for (const auto& [joint, gain] : table) {
    const auto at = std::find(joint_names.begin(), joint_names.end(), joint);
    t.joints.push_back(at == joint_names.end() ? -1 : static_cast<int>(at - joint_names.begin()));
    t.kp.push_back(gain.kp);
    t.kd.push_back(gain.kd);
  }
  return t;
}

// The tables above and the robots whose joints they drive, and what the PD law runs for an entry
// of a table: its actuator's rating at the robot's period and its gains in the actuator's units.
class GainTables : public ServerRig {
 protected:
  void gather() {
    namespace alg = velmora_qvx::algorithm;
    namespace rq = velmora_qvx::robot;
    for (const char* mechanism : {"T1", "T1V2", "T1V3", "T2"}) {
      robots[std::string("QV1 ") + mechanism] = rq::qv1::create_qv1_robot(mechanism);
    }
    // The T3 names its four encoders' addresses.
    velmora_core::gl_config().load_string(
        "sensor_abs_encoder: {ip: [192.168.137.174, 192.168.137.175, 192.168.137.154, "
        "192.168.137.155]}\n");
    robots["QV1 T3"] = rq::qv1::create_qv1_robot("T3");
    velmora_core::gl_config().load_file(config_);
    robots["QV2 T1"] = rq::qv2::create_qv2_robot("T1");
    robots["QVMini1 T1"] = rq::qvmini1::create_qvmini1_robot("T1");
    robots["QVTiny1 T1"] = rq::qvtiny1::create_qvtiny1_robot("T1");
    for (const auto& [name, robot] : robots) ASSERT_TRUE(robot) << name;
    const auto joint_names = [&](const std::string& robot) {
      return rq::qv1::qv1_description_joints(
          std::static_pointer_cast<rq::qv1::RobotQV1T1>(robots.at(robot))->revision());
    };

    for (const auto& [name, robot] : robots) {
      tables.push_back(whole_body(name + " joint table", name, robot->joint_pd_control_kp,
                                  robot->joint_pd_control_kd));
    }
    namespace pd = velmora_qvx::tools;
    tables.push_back(
        of_pd_table("QV1T1_pd_dict", "QV1 T1", pd::QV1T1_pd_dict(), joint_names("QV1 T1")));
    tables.push_back(
        of_pd_table("QV1T1V2_pd_dict", "QV1 T1V2", pd::QV1T1V2_pd_dict(), joint_names("QV1 T1V2")));
    tables.push_back(
        of_pd_table("QV1T1V3_pd_dict", "QV1 T1V3", pd::QV1T1V3_pd_dict(), joint_names("QV1 T1V3")));
    tables.push_back(
        of_pd_table("VI1V2_pd_dict", "QV1 T2", pd::VI1V2_pd_dict(), joint_names("QV1 T2")));
    tables.push_back(of_pd_table("QV1T1_low_stiffness_pd_dict", "QV1 T1",
                                 pd::QV1T1_low_stiffness_pd_dict(), joint_names("QV1 T1")));
    tables.push_back(
        of_pd_table("QV1T1_dic_pd_dict", "QV1 T1", pd::QV1T1_dic_pd_dict(), joint_names("QV1 T1")));

    const velmora_core::StandSettings stand{.dt = 0.0025};
    tables.push_back(of_model("QV1 nohla stand", "QV1 T1",
                              alg::qv1::nohla::AlgorithmQV1NohlaStandControlModel(stand)));
    tables.push_back(
        of_model("QV1 yq walk", "QV1 T1", alg::qv1::yq::AlgorithmQV1YQRLWalkControlModel()));
    tables.push_back(of_model("QV1 simple airtime walk", "QV1 T1",
                              alg::qv1::simple::AlgorithmQV1SimpleRLAirtimeControlModel()));
    tables.push_back(of_model("QV1 lower-limb stand", "QV1 T1",
                              alg::qv1::lower_limb::AlgorithmQV1LowerLimbStandControlModel(stand)));
    for (const alg::CpgStackVariant* v : alg::cpg_stack_variants()) {
      tables.push_back(of_model(std::string("QV1 CPG-stack walk ") + v->module, "QV1 T1",
                                alg::CpgStackWalkerOf(*v, {})));
    }
    tables.push_back(of_model("template", "QV1 T1", alg::template_::AlgorithmQVX()));
    tables.push_back(of_model("QV2 nohla stand", "QV2 T1",
                              alg::qv2::nohla::AlgorithmQV1NohlaStandControlModel(stand)));
    // The nohla walkers load their networks when they are built; their gains are these tables.
    const auto nohla_walk = [](std::string name, std::string robot, std::span<const int> joints,
                               std::span<const double> kp, std::span<const double> kd) {
      return GainTable{std::move(name),
                       std::move(robot),
                       {joints.begin(), joints.end()},
                       {kp.begin(), kp.end()},
                       {kd.begin(), kd.end()}};
    };
    tables.push_back(nohla_walk("QV1 nohla walk", "QV1 T1", alg::qv1::kNohlaRobotJoints,
                                alg::qv1::kNohlaKp, alg::qv1::kNohlaKd));
    tables.push_back(nohla_walk("QV2 nohla walk", "QV2 T1", alg::qv2::kNohlaRobotJoints,
                                alg::qv2::kNohlaKp, alg::qv2::kNohlaKd));

    {
      std::vector<double> kp, kd;
      for (const auto& joint : velmora_qvx::task::qv1::nohla::kNohlaClientSetup) {
        kp.push_back(joint.kp);
        kd.push_back(joint.kd);
      }
      tables.push_back(whole_body("nohla client set-up", "QV1 T1", kp, kd));
    }
    server_->impedance_controller().enable();
    const auto mixed = server_->control_commands_copy();
    server_->impedance_controller().disable();
    tables.push_back(
        whole_body("impedance mode", "QV1 T1", mixed.pd_control_kp, mixed.pd_control_kd));
    const auto& [drag_kp, drag_kd] = alg::qv1::FreeDrag::mixed_mode_pd_gains();
    tables.push_back(whole_body("free drag mixed mode", "QV1 T1", drag_kp, drag_kd));
    {
      const auto [k, b] = server_->impedance_controller().controller().get_impedance_coeff();
      GainTable law{"impedance law", "QV1 T1", {}, {k.begin(), k.end()}, {b.begin(), b.end()}};
      for (Eigen::Index i = 0; i < k.size(); ++i) law.joints.push_back(12 + static_cast<int>(i));
      tables.push_back(law);
    }
  }

  struct Entry {
    int joint;
    velmora_core::ActuatorRating rating;
    double kp, kd;  // actuator units
  };
  Entry entry(const GainTable& t, std::size_t k) const {
    const int j = t.joints[k];
    const velmora_qvx::robot::HumanoidRobot& r = *robots.at(t.robot);
    const velmora_core::JointTransmission& tr = r.description.transmissions[j];
    const double scale = tr.kinematic_reduction_ratio * tr.kinetic_reduction_ratio;
    velmora_core::ActuatorRating rating = r.joints[j]->actuator->rating;
    rating.control_period_s = r.control_period;
    return {j, rating, t.kp[k] / scale, t.kd[k] / scale};
  }

  std::map<std::string, std::shared_ptr<velmora_qvx::robot::HumanoidRobot>> robots;
  std::vector<GainTable> tables;
};

TEST_F(GainTables, EveryGainTableIsWithinTheStiffnessBoundOfTheJointsItDrives) {
  namespace rq = velmora_qvx::robot;
  ASSERT_NO_FATAL_FAILURE(gather());
  // A linkage pair's actuators share the lower of their two bounds.
  const std::vector<std::pair<int, int>> qv1_pairs{{4, 5}, {10, 11}, {23, 24}, {30, 31}};
  // They are the QV1 revisions' own (the bound the server's hold counts), and only theirs.
  for (const auto& [name, robot] : robots) {
    std::vector<std::pair<int, int>> expected;
    if (name.starts_with("QV1")) expected = qv1_pairs;
    if (name == "QV1 T2") expected.emplace_back(15, 16);
    std::vector<std::pair<int, int>> pairs;
    for (const auto& [a, b] : robot->linkage_pairs()) {
      pairs.emplace_back(static_cast<int>(a), static_cast<int>(b));
    }
    std::sort(pairs.begin(), pairs.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(pairs, expected) << name;
  }
  std::set<std::string> damped_past_the_bound;
  for (const GainTable& t : tables) {
    SCOPED_TRACE(t.name);
    const rq::HumanoidRobot& r = *robots.at(t.robot);
    ASSERT_FALSE(t.kp.empty());
    ASSERT_EQ(t.kp.size(), t.joints.size());
    ASSERT_EQ(t.kd.size(), t.joints.size());
    const auto own_bound = [&](std::size_t k) {
      const Entry e = entry(t, k);
      EXPECT_GT(e.rating.inertia, 0.0) << "joint " << e.joint << " is not rated";
      return velmora_core::joint_pd_stiffness_bound(t.kd[k], r.description.transmissions[e.joint],
                                                    e.rating);
    };
    for (std::size_t k = 0; k < t.joints.size(); ++k) {
      const int j = t.joints[k];
      ASSERT_GE(j, 0) << "entry " << k << " names no joint of " << t.robot;
      double bound = own_bound(k);
      if (t.robot.starts_with("QV1")) {
        auto pairs = qv1_pairs;
        if (t.robot == "QV1 T2") pairs.emplace_back(15, 16);
        for (const auto& [a, b] : pairs) {
          const int partner = j == a ? b : j == b ? a : -1;
          const auto at = std::find(t.joints.begin(), t.joints.end(), partner);
          if (partner >= 0 && at != t.joints.end()) {
            bound = std::min(bound, own_bound(static_cast<std::size_t>(at - t.joints.begin())));
          }
        }
      }
      EXPECT_LT(t.kp[k], bound) << "joint " << j << ": kp " << t.kp[k] << " kd " << t.kd[k];
      // The law runs the table's gains as they are, in its actuator's units: its stiffness, and
      // its damping up to half the inertia over the period (kd·T/I = 1/2), past which the loop
      // was never run. Cut at the raised-damping bound, 0.309, the walkers' hips ran with up to
      // 40 % less damping than their networks were trained with.
      const Entry e = entry(t, k);
      const velmora_core::PdGains law = e.rating.pd_gains(e.kp, e.kd);
      EXPECT_EQ(law.kp, e.kp) << "joint " << j;
      const double half = 0.5 * e.rating.inertia / e.rating.control_period_s;
      if (e.kd > half) {
        damped_past_the_bound.insert(t.name);
        EXPECT_DOUBLE_EQ(law.kd, half) << "joint " << j << ": kd " << t.kd[k];
      } else {
        EXPECT_EQ(law.kd, e.kd) << "joint " << j << ": kp " << t.kp[k] << " kd " << t.kd[k];
      }
    }
  }
  // Walking tables whose dampings (a quarter of their stiffnesses) are past 1/2 on some joints:
  // those run at 1/2.
  EXPECT_EQ(
      damped_past_the_bound,
      (std::set<std::string>{"QV1 CPG-stack walk zd_algorithm_qv1_simple_rl_walk_cpg_stack_dic",
                             "QV1 simple airtime walk", "QV1T1_dic_pd_dict", "template"}));
}

// What the law runs for every table's entry, on the loop its tick closes over the joint (the
// torque held over the tick and computed from a reading a tick old, or two on a loaded host):
// the loop is stable, a step settling within 2 % and staying there. The heavily damped entries
// (past the raised-damping bound: the walkers' hips, the template's hip pitches and knees, the
// ankles) settle it without overshoot in under 1.5 s; a light damping, which the law runs as
// given, rings: the head pitch at a seventh of its default damping swings for over a second.
TEST_F(GainTables, EveryGainTableSettlesAStepWithReadingsATickAndTwoTicksOld) {
  using velmora_test::settling;
  ASSERT_NO_FATAL_FAILURE(gather());
  constexpr int kTicks = 20000;  // the model's run, 50 s at 400 Hz
  const auto loop = [](const Entry& e, double kp, double kd) {
    const double t = e.rating.control_period_s, inertia = e.rating.inertia;
    return std::pair{kp * t * t / inertia, kd * t / inertia};
  };
  std::set<std::string> heavily_damped;
  for (const GainTable& t : tables) {
    SCOPED_TRACE(t.name);
    for (std::size_t k = 0; k < t.joints.size(); ++k) {
      ASSERT_GE(t.joints[k], 0) << "entry " << k << " names no joint of " << t.robot;
      const Entry e = entry(t, k);
      const velmora_core::PdGains law = e.rating.pd_gains(e.kp, e.kd);
      const auto [a, b] = loop(e, law.kp, law.kd);
      for (const int delay : {1, 2}) {
        SCOPED_TRACE(delay);
        const velmora_test::Settling s = settling(a, b, delay);
        EXPECT_LT(s.ticks, kTicks - 1000) << "joint " << e.joint << ": a " << a << " b " << b;
        if (b > velmora_core::kPdRaisedDampingBound) {
          heavily_damped.insert(t.name);
          EXPECT_LT(s.overshoot, 0.01) << "joint " << e.joint << ": a " << a << " b " << b;
          EXPECT_LT(s.ticks * e.rating.control_period_s, 1.5) << "joint " << e.joint;
        }
      }
    }
  }
  EXPECT_EQ(heavily_damped, (std::set<std::string>{
                                "QV1 CPG-stack walk zd_algorithm_qv1_simple_rl_walk_cpg_stack_dic",
                                "QV1 simple airtime walk", "QV1T1_dic_pd_dict", "template"}));
  // The judge tells a ringing loop: the QV1 head pitch's default stiffness at a seventh of its
  // damping, which the law runs as given, against its default gains.
  const auto& robot = *robots.at("QV1 T1");
  const GainTable defaults =
      whole_body("defaults", "QV1 T1", robot.joint_pd_control_kp, robot.joint_pd_control_kd);
  const Entry head = entry(defaults, 16);
  const velmora_core::PdGains light = head.rating.pd_gains(head.kp, head.kd / 7.0);
  EXPECT_EQ(light.kd, head.kd / 7.0);
  const auto [a, b] = loop(head, light.kp, light.kd);
  const auto [a0, b0] = loop(head, head.kp, head.kd);
  for (const int delay : {1, 2}) {
    const velmora_test::Settling rings = settling(a, b, delay);
    EXPECT_GT(rings.overshoot, 0.5);
    EXPECT_GT(rings.ticks * head.rating.control_period_s, 1.0);
    EXPECT_LT(settling(a0, b0, delay).ticks * head.rating.control_period_s, 0.5);
  }
}

// Modes that split a linkage stage (both ankles, both wrists, the neck: each converted as one)
// are refused whole, as a number that is no mode is: the reply carries the modes in force, and a
// spell of such requests is logged once. The same split in a record that reaches the robot by
// another way (here handed over in code) drives no actuator unconverted: the stage keeps its
// last command, with its warning once. Taken, an ankle pair in effort (or one ankle joint in
// NONE) left the PD ankle beside it without a command it could hold: the other ankle's pitch
// turned 17° in 2 s under the foot's weight, and the warning came 400 times a second.
struct SplitCase {
  const char* name;
  const char* mechanism;
  std::vector<std::pair<int, ControlMode>> changed;  // from PD everywhere
  const char* stage;
};

void PrintTo(const SplitCase& c, std::ostream* out) { *out << c.name; }

class SplitLinkageModes : public LinkageRig, public ::testing::WithParamInterface<SplitCase> {
 protected:
  std::string mechanism() const override { return GetParam().mechanism; }
};

const std::vector<std::pair<int, ControlMode>> kLeftAnklePairEffort{{4, ControlMode::EFFORT},
                                                                    {5, ControlMode::EFFORT}};
const std::vector<std::pair<int, ControlMode>> kOneAnkleJointNone{{5, ControlMode::NONE}};
const std::vector<std::pair<int, ControlMode>> kLeftWristPairVelocity{{23, ControlMode::VELOCITY},
                                                                      {24, ControlMode::VELOCITY}};

INSTANTIATE_TEST_SUITE_P(
    Splits, SplitLinkageModes,
    ::testing::Values(SplitCase{"T1_ankle_pair_effort", "T1", kLeftAnklePairEffort, "ankle"},
                      SplitCase{"T1_one_ankle_joint_none", "T1", kOneAnkleJointNone, "ankle"},
                      SplitCase{"T1_wrist_pair_velocity", "T1", kLeftWristPairVelocity, "wrist"},
                      SplitCase{"T2_ankle_pair_effort", "T2", kLeftAnklePairEffort, "ankle"},
                      SplitCase{"T2_one_ankle_joint_none", "T2", kOneAnkleJointNone, "ankle"},
                      SplitCase{"T2_wrist_pair_velocity", "T2", kLeftWristPairVelocity, "wrist"},
                      SplitCase{"T2_neck_split", "T2", {{16, ControlMode::EFFORT}}, "neck"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(SplitLinkageModes, AreRefusedWholeAndNoLinkageJointMoves) {
  const SplitCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(hold_the_posture());
  const std::vector<int> in_force = modes_of(ok("/control/modes"));
  ASSERT_EQ(in_force, std::vector<int>(32, static_cast<int>(ControlMode::PD)));
  std::vector<int> split = in_force;
  for (const auto& [j, m] : c.changed) split[static_cast<std::size_t>(j)] = static_cast<int>(m);

  LogCapture log;
  for (int request = 0; request < 3; ++request) {
    EXPECT_EQ(modes_of(ok("/control/modes", modes_value(split))), in_force);
  }
  EXPECT_EQ(server_->control_commands_copy().control_mode, in_force);
  EXPECT_EQ(log.count(std::string("Control modes refused: the ") + c.stage + " linkage joints"), 1u)
      << log.text();
  // The client goes on streaming the held posture: 2 s of it.
  ASSERT_NO_FATAL_FAILURE(command_the_posture());
  const auto [joint, moved] = furthest_linkage_move(800);
  EXPECT_LT(moved, 0.5) << "joint " << joint;

  // The split reaches the robot in a record of its own: its stage keeps the command it had.
  velmora_core::ControlRecord record = server_->control_commands_copy();
  record.control_mode = split;
  ASSERT_EQ(server_->control_system().robot_control_loop_hand_over_control(record),
            velmora_core::FunctionResult::SUCCESS);
  const auto [kept_joint, kept_moved] = furthest_linkage_move(800);
  EXPECT_LT(kept_moved, 0.5) << "joint " << kept_joint;
  EXPECT_EQ(log.count(std::string("parallel ") + c.stage), 1u) << log.text();
}

// What each stage converts is taken and acts as before: PD everywhere, a position-like mix on an
// ankle, both ankles in effort (a torque arriving at its joint as asked), both wrists in current.
struct OrdinaryModesCase {
  const char* name;
  std::vector<std::pair<int, ControlMode>> changed;  // from PD everywhere
};

void PrintTo(const OrdinaryModesCase& c, std::ostream* out) { *out << c.name; }

class OrdinaryLinkageModes : public LinkageRig,
                             public ::testing::WithParamInterface<OrdinaryModesCase> {};

INSTANTIATE_TEST_SUITE_P(Ordinary, OrdinaryLinkageModes,
                         ::testing::Values(OrdinaryModesCase{"all_pd", {}},
                                           OrdinaryModesCase{"one_ankle_joint_position",
                                                             {{10, ControlMode::POSITION}}},
                                           OrdinaryModesCase{"ankles_effort",
                                                             {{4, ControlMode::EFFORT},
                                                              {5, ControlMode::EFFORT},
                                                              {10, ControlMode::EFFORT},
                                                              {11, ControlMode::EFFORT}}},
                                           OrdinaryModesCase{"wrists_current",
                                                             {{23, ControlMode::CURRENT},
                                                              {24, ControlMode::CURRENT},
                                                              {30, ControlMode::CURRENT},
                                                              {31, ControlMode::CURRENT}}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(OrdinaryLinkageModes, AreTakenAndActAsAsked) {
  namespace vw = velmora_qvx::sdk::velmora_works;
  const OrdinaryModesCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(hold_the_posture());
  std::vector<int> modes(32, static_cast<int>(ControlMode::PD));
  for (const auto& [j, m] : c.changed) modes[static_cast<std::size_t>(j)] = static_cast<int>(m);
  LogCapture log;
  EXPECT_EQ(modes_of(ok("/control/modes", modes_value(modes))), modes);
  EXPECT_EQ(server_->control_commands_copy().control_mode, modes);

  const std::string name = c.name;
  if (name == "ankles_effort") {
    Eigen::VectorXd effort = Eigen::VectorXd::Zero(32);
    effort[4] = effort[10] = 3.0;  // the pitches; the rolls get none
    put("/control/joints/effort", pack(Value(effort)));
    ASSERT_TRUE(eventually([&] { return server_->control_commands_copy().effort[10] == 3.0; }));
    step_ticks(200);
    std::lock_guard lock(server_->state_lock);
    for (const int j : {4, 10}) EXPECT_NEAR(server_->states.effort[j], 3.0, 0.03) << j;
    for (const int j : {5, 11}) EXPECT_NEAR(server_->states.effort[j], 0.0, 0.03) << j;
  } else if (name == "wrists_current") {
    Eigen::VectorXd current = Eigen::VectorXd::Zero(32);
    for (const int j : {23, 24, 30, 31}) current[j] = 0.1;
    put("/control/joints/current", pack(Value(current)));
    ASSERT_TRUE(eventually([&] { return server_->control_commands_copy().current[31] == 0.1; }));
    step_ticks(10);
    for (const int j : {23, 24, 30, 31}) {
      SCOPED_TRACE(j);
      const std::string device = "joint" + std::to_string(j);
      EXPECT_EQ(segment_.sim->state(device).mode, velmora_devices::ControlMode::CURRENT);
      // Currents are the actuators' own: not converted by the linkage.
      const auto sent = set_points_to(*segment_.sim, j, vw::ZDFastIdentifier::SET_CURRENT);
      ASSERT_FALSE(sent.empty());
      EXPECT_NEAR(sent.back(), velmora_qvx::robot::qv1::qv1_joint_table()[j].direction * 0.1, 1e-6);
    }
  } else {
    // A joint in position mode goes to its target and holds it stiffly where PD sags by the
    // weight; then every linkage joint holds still.
    ASSERT_NO_FATAL_FAILURE(command_the_posture());
    step_ticks(400);
    const auto [joint, moved] = furthest_linkage_move(800);
    EXPECT_LT(moved, 0.5) << "joint " << joint;
  }
  EXPECT_EQ(log.count("can not have different control mode"), 0u) << log.text();
}

// A modes request while the impedance mode holds the upper body, its samples streaming at the
// posture measured when they start (200 Hz of the devices' time). Taken, the request ends the
// mode first, as a joint command does, and its modes go over the modes and gains the mode's start
// saved; the next sample starts the mode again, and its end restores the requested modes. Stored
// over the mode's own modes instead, they left the waist, shoulders and elbows under PD with the
// mode's soft gains (kp 0.5) and no current: the waist roll and both shoulders dropped 30-40°
// within 1.4 s while the samples went on. A refused request, or a query of the modes, ends
// nothing.
struct ModesInTheImpedanceMode {
  const char* name;
  // The request: the modes the mode has put in force (`on_the_mode_table`) or PD everywhere,
  // with these changes; none: a read of the modes, without a payload.
  struct Request {
    bool on_the_mode_table;
    std::vector<std::pair<int, ControlMode>> changes;
  };
  std::optional<Request> request;
  bool taken;
  bool refused_for_the_mode = false;  // refused because it takes a joint the mode drives
};

void PrintTo(const ModesInTheImpedanceMode& c, std::ostream* out) { *out << c.name; }

// Impedance samples of a held posture, as a client streams them.
class ImpedanceStreamRig : public LinkageRig {
 protected:
  // `ticks` ticks with a sample of `target` before every second one when given, as the server's
  // subscriber steps the mode with each (here on the test's thread, so that each lands between
  // two stepped ticks); the upper-body joint that moves furthest from `from`, and how far
  // (degrees).
  std::pair<int, double> furthest_upper_body_move(const Eigen::VectorXd& from, int ticks,
                                                  const std::optional<Eigen::VectorXd>& target) {
    std::pair<int, double> worst{-1, 0.0};
    for (int tick = 0; tick < ticks; ++tick) {
      if (target && tick % 2 == 0) {
        server_->impedance_controller().step(*target, std::nullopt, std::nullopt, true);
      }
      step_ticks(1);
      const Eigen::VectorXd q = measured();
      for (int j = 12; j < 32; ++j) {
        const double moved = std::abs(q[j] - from[j]) * 180.0 / M_PI;
        if (moved > worst.second) worst = {j, moved};
      }
    }
    return worst;
  }

  // Two seconds more of samples of `target`, then two without: the upper body stays where it was
  // (`from`), the mode on again; then a joint command ends the mode.
  void hold_then_end(const Eigen::VectorXd& from, const Eigen::VectorXd& target) {
    const auto [streamed_joint, streamed] = furthest_upper_body_move(from, 800, target);
    EXPECT_LT(streamed, 1.5) << "joint " << streamed_joint;
    EXPECT_TRUE(server_->impedance_controller().enabled());
    const auto [stopped_joint, stopped] = furthest_upper_body_move(from, 800, std::nullopt);
    EXPECT_LT(stopped, 1.5) << "joint " << stopped_joint;
    put("/control/joints/position", pack(Value(measured())));
    ASSERT_TRUE(eventually([&] { return !server_->impedance_controller().enabled(); }));
  }
};

class ModesRequestInTheImpedanceMode
    : public ImpedanceStreamRig,
      public ::testing::WithParamInterface<ModesInTheImpedanceMode> {};

using ModesRequest = ModesInTheImpedanceMode::Request;
INSTANTIATE_TEST_SUITE_P(
    Cases, ModesRequestInTheImpedanceMode,
    ::testing::Values(
        ModesInTheImpedanceMode{"read_and_written_back", ModesRequest{true, {}}, true},
        ModesInTheImpedanceMode{"waist_yaw_pd", ModesRequest{true, {{12, ControlMode::PD}}}, false,
                                true},
        ModesInTheImpedanceMode{"all_pd", ModesRequest{false, {}}, false, true},
        ModesInTheImpedanceMode{"left_hip_roll_position",
                                ModesRequest{true, {{0, ControlMode::POSITION}}}, true},
        ModesInTheImpedanceMode{"ankle_split_refused", ModesRequest{true, kLeftAnklePairEffort},
                                false},
        ModesInTheImpedanceMode{"query", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A modes request while the impedance mode holds the upper body, samples streaming: what a
// client reads of the modes and writes back moves nothing, nor does any request that would take
// a joint the mode drives by current (refused whole); one that leaves those joints alone is in
// force at once. The mode stays on, and its end puts back the modes from before it. Ending the
// mode and storing the request as given, the modes read and written back left the waist,
// shoulders and elbows in current mode with no law to drive them: the waist roll dropped 40°.
TEST_P(ModesRequestInTheImpedanceMode, NoUpperBodyJointMoves) {
  const ModesInTheImpedanceMode& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(hold_the_posture());
  const std::vector<int> before = server_->control_commands_copy().control_mode;
  ASSERT_EQ(before, std::vector<int>(32, static_cast<int>(ControlMode::PD)));

  // Half a second of samples: the mode on, the legs settled in its soft gains.
  const Eigen::VectorXd target = measured();
  furthest_upper_body_move(target, 200, target);
  ASSERT_TRUE(server_->impedance_controller().enabled());
  const std::vector<int> mixed = modes_of(ok("/control/modes"));
  ASSERT_EQ(mixed[12], static_cast<int>(ControlMode::CURRENT));
  std::vector<int> requested = c.request && c.request->on_the_mode_table ? mixed : before;
  for (const auto& [j, m] : c.request ? c.request->changes : ModesRequest{}.changes) {
    requested[static_cast<std::size_t>(j)] = static_cast<int>(m);
  }

  LogCapture log("INFO", "%v");
  const Eigen::VectorXd from = measured();
  const std::vector<int> reply =
      modes_of(c.request ? ok("/control/modes", modes_value(requested)) : ok("/control/modes"));
  EXPECT_EQ(reply, c.taken ? requested : mixed);
  EXPECT_EQ(server_->control_commands_copy().control_mode, c.taken ? requested : mixed);
  EXPECT_TRUE(server_->impedance_controller().enabled());
  const std::size_t said = log.count("Control modes refused: the upper-body impedance mode");
  EXPECT_EQ(said, c.refused_for_the_mode ? 1u : 0u) << log.text();
  if (c.refused_for_the_mode) {
    EXPECT_EQ(log.count("end it first with a joint command or control/enable \"OFF\""), 1u)
        << log.text();
    // Asked again, the spell says nothing more.
    ok("/control/modes", modes_value(requested));
    EXPECT_EQ(log.count("Control modes refused: the upper-body impedance mode"), 1u);
  }

  // Samples go on, then stop, then a joint command ends the mode: the modes from before it.
  ASSERT_NO_FATAL_FAILURE(hold_then_end(from, target));
  EXPECT_EQ(server_->control_commands_copy().control_mode, before);
  const auto [ended_joint, ended] = furthest_upper_body_move(from, 800, std::nullopt);
  EXPECT_LT(ended, 1.5) << "joint " << ended_joint;
}

// The gains read during the impedance mode and written back with one change: in force at once,
// the mode on, nothing moving; its end puts back the gains from before it. Ending the mode and
// storing them as given, the waist took the mode's soft kp (0.5) out of current mode and dropped
// 40°. A request that stores nothing (an unknown gain name alone) changes nothing.
TEST_F(ImpedanceStreamRig, GainsReadInTheModeAndWrittenBackMoveNothing) {
  ASSERT_NO_FATAL_FAILURE(hold_the_posture());
  const auto before = server_->control_commands_copy();
  const Eigen::VectorXd target = measured();
  furthest_upper_body_move(target, 200, target);
  ASSERT_TRUE(server_->impedance_controller().enabled());

  const Value in_the_mode = ok("/control/gains");
  Eigen::VectorXd kp = in_the_mode.find("pd_control_kp")->to_vector();
  ASSERT_EQ(kp[12], 0.5);
  constexpr int kLeftWristYaw = 22;
  kp[kLeftWristYaw] = 150.0;  // from the mode's 112.06
  const auto mode_kp = server_->control_commands_copy().pd_control_kp;
  ok("/control/gains", Value(Value::Map{{"no_such_gain", kp}}));
  EXPECT_EQ(server_->control_commands_copy().pd_control_kp, mode_kp);

  const Eigen::VectorXd from = measured();
  Value::Map written;
  for (const auto& [name, gain] : in_the_mode.as_map()) {
    written.emplace_back(name, name.as_str() == "pd_control_kp" ? Value(kp) : gain);
  }
  const Value reply = ok("/control/gains", Value(std::move(written)));
  EXPECT_EQ(reply.find("pd_control_kp")->to_vector(), kp);
  EXPECT_TRUE(server_->impedance_controller().enabled());
  EXPECT_EQ(server_->control_commands_copy().pd_control_kp[kLeftWristYaw], 150.0);

  ASSERT_NO_FATAL_FAILURE(hold_then_end(from, target));
  const auto after = server_->control_commands_copy();
  EXPECT_EQ(after.pd_control_kp, before.pd_control_kp);
  EXPECT_EQ(after.pd_control_kd, before.pd_control_kd);
  EXPECT_EQ(after.position_control_kp, before.position_control_kp);
  EXPECT_EQ(after.control_mode, before.control_mode);
  const auto [ended_joint, ended] = furthest_upper_body_move(from, 800, std::nullopt);
  EXPECT_LT(ended, 1.5) << "joint " << ended_joint;
}

// The QV1 descriptions' linkage joints: range (rad), effort (N·m) and velocity (rad/s) limits
// (the neck's of T2).
struct LinkageJoint {
  double lower, upper, effort, velocity;
};
LinkageJoint linkage_joint(int joint) {
  switch (joint) {
    case 4:
    case 10:
      return {-1.05, 0.52, 16.0, 10.0};  // ankle pitch
    case 5:
    case 11:
      return {-0.44, 0.44, 8.0, 10.0};  // ankle roll
    case 15:
      return {-0.35, 0.35, 10.0, 6.0};  // neck pitch
    case 16:
      return {-0.52, 0.35, 10.0, 6.0};  // neck roll
    default:
      return {-0.61, 0.61, kWristEffortLimit, 6.0};  // wrist roll, pitch
  }
}

// The other joint of a linkage joint's pair.
int pair_of(int joint) {
  for (const auto& [a, b] :
       {std::pair{4, 5}, std::pair{10, 11}, std::pair{23, 24}, std::pair{30, 31}}) {
    if (joint == a) return b;
    if (joint == b) return a;
  }
  return joint;
}

// Efforts streamed to the linkages with both stages in effort mode, on each linkage joint alone
// and on both joints of a pair: each joint's torque stays within its own limit in the
// description, an ordinary one arriving as asked. Bounded only at the actuators (each at what
// the pair needs of it at the worst corner of its joints' limits), one joint got both actuators'
// whole torque: an ankle pitch 44.8 N·m of its 16, an ankle roll 12.5 of 8, a wrist roll 27.7 of
// 10.
class LinkageEffortsWithinTheirJointsLimits : public LinkageRig,
                                              public ::testing::WithParamInterface<double> {};

INSTANTIATE_TEST_SUITE_P(Efforts, LinkageEffortsWithinTheirJointsLimits,
                         ::testing::Values(3.0, 1e3, -1e3, kLargest), [](const auto& info) {
                           const double v = info.param;
                           return v == 3.0    ? std::string("ordinary_3")
                                  : v == 1e3  ? std::string("plus_1e3")
                                  : v == -1e3 ? std::string("minus_1e3")
                                              : std::string("largest");
                         });

TEST_P(LinkageEffortsWithinTheirJointsLimits, EachJointWithinItsLimit) {
  const double value = GetParam();
  const bool ordinary = value == 3.0;
  ASSERT_NO_FATAL_FAILURE(hold_the_posture());
  const std::vector<int> pd(32, static_cast<int>(ControlMode::PD));
  std::vector<int> effort_modes = pd;
  for (const int j : linkage_joints(false)) effort_modes[j] = static_cast<int>(ControlMode::EFFORT);

  const std::vector<std::vector<int>> driven{{4},  {5},  {10},   {11},     {23},     {24},
                                             {30}, {31}, {4, 5}, {10, 11}, {23, 24}, {30, 31}};
  for (const auto& joints : driven) {
    SCOPED_TRACE(::testing::PrintToString(joints));
    // From the held posture each time: the joints the torque leaves free hang by their weight.
    ASSERT_NO_FATAL_FAILURE(set_modes(pd));
    command_the_posture();
    step_ticks(200);
    ASSERT_NO_FATAL_FAILURE(set_modes(effort_modes));
    std::vector<double> effort(32, 0.0);
    for (const int j : joints) effort[j] = value;
    server_->_set_command(ControlInterfaces::EFFORT, effort);
    // Every tick of the window: the simulated linkages stop at their joints' ends, as the
    // mechanism does, so a pair driven there stays within its linkage's reach. A published
    // torque is the actuators' through the linkage at the pose read, a tick after the one it was
    // converted at: a free foot whipped to its stops by both its joints' whole torques turns its
    // roll at up to 33 rad/s (its limit 10) for a few ticks, and its torque map moves with it.
    bool arrived = false;
    for (int tick = 1; tick <= 60; ++tick) {
      step_ticks(1);
      std::lock_guard lock(server_->state_lock);
      bool as_asked = true;
      for (const int j : linkage_joints(false)) {
        SCOPED_TRACE(j);
        const bool asked = std::find(joints.begin(), joints.end(), j) != joints.end();
        const double published = server_->states.effort[j];
        const auto beyond_its_speed = [&](int k) {
          return std::abs(server_->states.velocity[k]) > linkage_joint(k).velocity;
        };
        const bool whipped = beyond_its_speed(j) || beyond_its_speed(pair_of(j));
        EXPECT_LE(std::abs(published), linkage_joint(j).effort * (whipped ? 1.03 : 1.01))
            << "tick " << tick;
        as_asked &= std::abs(published - (asked ? value : 0.0)) < 0.03;
      }
      arrived |= as_asked;
    }
    // The torque the first tick commands is measured by a later one (a reply may come a tick
    // late on a slow machine).
    if (ordinary) {
      EXPECT_TRUE(arrived) << "never read as asked";
    }
  }
}

// Velocities streamed in velocity mode: each set-point is sent within what the joint may turn,
// its description's velocity limit (at the joint, before a linkage shares it out between its
// actuators), an ordinary one as asked. Sent as they came, 1e3 rad/s on the head yaw went out as
// 57,296 °/s, and 1e30 rad/s as 5.7e31 °/s.
struct StreamedVelocity {
  const char* name;
  std::vector<int> joints;  // given `value`; a linkage pair's stage in velocity mode whole
  double value;             // rad/s
};

void PrintTo(const StreamedVelocity& c, std::ostream* out) { *out << c.name; }

class StreamedVelocitiesWithinTheJointsLimits
    : public LinkageRig,
      public ::testing::WithParamInterface<StreamedVelocity> {};

INSTANTIATE_TEST_SUITE_P(Velocities, StreamedVelocitiesWithinTheJointsLimits,
                         ::testing::Values(StreamedVelocity{"head_yaw_1", kHeadYaw, 1.0},
                                           StreamedVelocity{"head_yaw_1e3", kHeadYaw, 1e3},
                                           StreamedVelocity{"head_yaw_1e30", kHeadYaw, -1e30},
                                           StreamedVelocity{"wrist_pair_1", {23, 24}, 1.0},
                                           StreamedVelocity{"wrist_pair_1e3", {23, 24}, 1e3},
                                           StreamedVelocity{"wrist_pair_1e30", {23, 24}, -1e30}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(StreamedVelocitiesWithinTheJointsLimits, EachIsSentWithinTheJointsLimit) {
  namespace vw = velmora_qvx::sdk::velmora_works;
  const StreamedVelocity& c = GetParam();
  const bool linkage = c.joints.size() > 1;
  const bool ordinary = c.value == 1.0;
  ASSERT_NO_FATAL_FAILURE(hold_the_posture());
  std::vector<int> modes(32, static_cast<int>(ControlMode::PD));
  const std::vector<int> in_velocity = linkage ? kWrists : c.joints;
  for (const int j : in_velocity) modes[j] = static_cast<int>(ControlMode::VELOCITY);
  ASSERT_NO_FATAL_FAILURE(set_modes(modes));
  Eigen::VectorXd velocity = Eigen::VectorXd::Zero(32);
  for (const int j : c.joints) velocity[j] = c.value;
  std::map<int, std::size_t> before;
  for (const int j : c.joints) {
    before[j] = set_points_to(*segment_.sim, j, vw::ZDFastIdentifier::SET_VELOCITY).size();
  }
  put("/control/joints/velocity", pack(Value(velocity)));
  ASSERT_TRUE(eventually([&] {
    return server_->control_commands_copy().velocity[c.joints.front()] == c.value * 180.0 / M_PI;
  }));
  step_ticks(20);  // 50 ms: at 1 rad/s a wrist joint turns 3°, far from its ends

  for (const int j : c.joints) {
    SCOPED_TRACE(j);
    const double limit_deg_s = 6.0 * 180.0 / M_PI;
    const double bound =
        linkage
            ? wrist_actuator_bound(j, limit_deg_s, &velmora_qvx::robot::qv1::PairValues::velocity)
            : limit_deg_s;
    const auto sent = set_points_to(*segment_.sim, j, vw::ZDFastIdentifier::SET_VELOCITY);
    ASSERT_GT(sent.size(), before[j] + 15);
    for (std::size_t k = before[j]; k < sent.size(); ++k) {
      ASSERT_TRUE(std::isfinite(sent[k]));
      ASSERT_LE(std::abs(sent[k]), bound * (1.0 + 1e-6)) << sent[k];
      if (ordinary && !linkage) {
        const double direction = velmora_qvx::robot::qv1::qv1_joint_table()[j].direction;
        EXPECT_NEAR(sent[k], direction * 180.0 / M_PI, 1e-6);  // 1 rad/s in deg/s
      }
    }
    std::lock_guard lock(server_->state_lock);
    EXPECT_LE(std::abs(server_->states.velocity[j]), linkage_joint(j).velocity * 1.01);
    if (ordinary) {
      EXPECT_NEAR(server_->states.velocity[j], 1.0, 0.01);
    }
  }
}

// The linkage stages of a QV1 revision: both ankles, both wrists, and the neck where it has one.
std::vector<int> stage_of(int joint) {
  for (const std::vector<int>& stage :
       {std::vector<int>{4, 5, 10, 11}, std::vector<int>{23, 24, 30, 31},
        std::vector<int>{15, 16}}) {
    if (std::find(stage.begin(), stage.end(), joint) != stage.end()) return stage;
  }
  return {joint};
}

// The set-points of kind `set` each joint of `joint`'s stage has been sent so far.
std::vector<std::size_t> set_points_sent(velmora_devices::DeviceSimulator& sim, int joint,
                                         velmora_qvx::sdk::velmora_works::ZDFastIdentifier set) {
  std::vector<std::size_t> counts;
  for (const int j : stage_of(joint)) counts.push_back(set_points_to(sim, j, set).size());
  return counts;
}

// Each joint of `joint`'s stage was sent more than `least` set-points of kind `set` since
// set_points_sent gave `before`, each of them 0.
void expect_only_zeros_since(velmora_devices::DeviceSimulator& sim, int joint,
                             velmora_qvx::sdk::velmora_works::ZDFastIdentifier set,
                             const std::vector<std::size_t>& before, std::size_t least) {
  const auto stage = stage_of(joint);
  for (std::size_t k = 0; k < stage.size(); ++k) {
    const auto sent = set_points_to(sim, stage[k], set);
    ASSERT_GT(sent.size(), before[k] + least) << stage[k];
    for (std::size_t i = before[k]; i < sent.size(); ++i) {
      ASSERT_NEAR(sent[i], 0.0, 1e-9) << "joint " << stage[k] << ", set-point " << i;
    }
  }
}

// A joint that a modes request puts back into a mode it was driven in seconds before: the
// record still held the last target of that kind it was sent, and the mode alone, with no
// command for it, replayed it. The held posture is streamed all along, as a client holding the
// rest of the robot streams it; `joint` is driven in `mode` (its whole linkage stage with it) at
// `hostile`, then held in PD for 3 s, then put in `mode` again.
struct ModeTakenAgain {
  const char* name;
  int joint;
  ControlMode mode;
  double hostile;           // rad/s or N·m: what the joint was driven at before
  double ordinary;          // what a client then sends, followed as ever
  bool sent_in_pd = false;  // the old target was sent while the joint was in PD, not in `mode`
};

void PrintTo(const ModeTakenAgain& c, std::ostream* out) { *out << c.name; }

class AModeTakenAgain : public LinkageRig, public ::testing::WithParamInterface<ModeTakenAgain> {
 protected:
  // `ticks` ticks with the held posture commanded before every second one; the furthest `joint`
  // moves from `from` (degrees).
  double streaming(int ticks, int joint, double from) {
    double furthest = 0.0;
    for (int tick = 0; tick < ticks; ++tick) {
      if (tick % 2 == 0) command_the_posture();
      step_ticks(1);
      furthest = std::max(furthest, std::abs(measured()[joint] - from) * 180.0 / M_PI);
    }
    return furthest;
  }
};

INSTANTIATE_TEST_SUITE_P(
    Cases, AModeTakenAgain,
    ::testing::Values(ModeTakenAgain{"elbow_velocity", 21, ControlMode::VELOCITY, 2.0, -0.5},
                      ModeTakenAgain{"ankle_velocity", 4, ControlMode::VELOCITY, -1e3, -0.5},
                      ModeTakenAgain{"ankle_effort", 4, ControlMode::EFFORT, -1e3, 3.0},
                      ModeTakenAgain{"wrist_velocity_sent_in_pd", 30, ControlMode::VELOCITY, 1e3,
                                     0.5, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(AModeTakenAgain, StartsFromRestUntilACommandForItComes) {
  namespace vw = velmora_qvx::sdk::velmora_works;
  const ModeTakenAgain& c = GetParam();
  const bool velocity = c.mode == ControlMode::VELOCITY;
  const ControlInterfaces kind = velocity ? ControlInterfaces::VELOCITY : ControlInterfaces::EFFORT;
  const auto set = velocity ? vw::ZDFastIdentifier::SET_VELOCITY : vw::ZDFastIdentifier::SET_TORQUE;
  ASSERT_NO_FATAL_FAILURE(hold_the_posture());
  const std::vector<int> pd(32, static_cast<int>(ControlMode::PD));
  std::vector<int> in_mode = pd;
  for (const int j : stage_of(c.joint)) in_mode[j] = static_cast<int>(c.mode);
  std::vector<double> command(32, 0.0);

  ASSERT_NO_FATAL_FAILURE(set_modes(c.sent_in_pd ? pd : in_mode));
  command[c.joint] = c.hostile;
  server_->_set_command(kind, command);
  streaming(80, c.joint, 0.0);  // 0.2 s
  ASSERT_NO_FATAL_FAILURE(set_modes(pd));
  streaming(1200, c.joint, 0.0);  // 3 s back at the held posture

  // Taken again, with no command of that kind: its actuators are sent none of the old target.
  const auto sent_before = set_points_sent(*segment_.sim, c.joint, set);
  const double from = measured()[c.joint];
  ASSERT_NO_FATAL_FAILURE(set_modes(in_mode));
  // In effort mode at rest the foot hangs by its weight; a speed of 0 holds the joint still.
  const double moved = streaming(200, c.joint, from);  // 0.5 s
  if (velocity) {
    EXPECT_LE(moved, 1.0);
  }
  ASSERT_NO_FATAL_FAILURE(expect_only_zeros_since(*segment_.sim, c.joint, set, sent_before, 50));

  // A command of that kind is followed as ever.
  command[c.joint] = c.ordinary;
  server_->_set_command(kind, command);
  const double start = measured()[c.joint];
  step_ticks(160);  // 0.4 s
  std::lock_guard lock(server_->state_lock);
  if (velocity) {
    EXPECT_NEAR(server_->states.position[c.joint] - start, c.ordinary * 0.4, 0.02);
  } else {
    EXPECT_NEAR(server_->states.effort[c.joint], c.ordinary, 0.03);
  }
}

// A joint driven in VELOCITY, EFFORT or CURRENT (its whole linkage stage with it), stopped by
// "OFF" and switched on again by "ON": the record still held the last target it was sent, and the
// tick sent it again as soon as the servos were on, so an operator who stopped a runaway joint
// with "OFF" started it again with "ON" (the elbow turned 57.5° in 0.5 s after "ON" at 2 rad/s,
// 155.7° at -5 N·m, 176.5° at 0.5 A; the ankle stage 28.6° at -1 rad/s). Every joint now starts
// from rest, in the mode it keeps: its actuators are sent speed, torque or current 0 until a
// command comes for it, so it holds still in VELOCITY and hangs where the servo off left it in
// EFFORT and CURRENT; a speed sent after "ON" is followed.
struct RunawayStopped {
  const char* name;
  int joint;
  ControlMode mode;
  double hostile;  // rad/s, N·m or A: what it ran at before "OFF"
  double allowed;  // degrees it may move over the 0.5 s after "ON"
};

void PrintTo(const RunawayStopped& c, std::ostream* out) { *out << c.name; }

class ServoOnAfterOff : public LinkageRig, public ::testing::WithParamInterface<RunawayStopped> {};

INSTANTIATE_TEST_SUITE_P(
    Cases, ServoOnAfterOff,
    ::testing::Values(RunawayStopped{"elbow_velocity", 21, ControlMode::VELOCITY, 2.0, 1.0},
                      RunawayStopped{"elbow_velocity_slow", 21, ControlMode::VELOCITY, 0.3, 1.0},
                      RunawayStopped{"elbow_effort", 21, ControlMode::EFFORT, -5.0, 3.0},
                      RunawayStopped{"elbow_effort_small", 21, ControlMode::EFFORT, 1.0, 3.0},
                      RunawayStopped{"elbow_current", 21, ControlMode::CURRENT, 0.5, 3.0},
                      RunawayStopped{"ankle_velocity", 4, ControlMode::VELOCITY, -1.0, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ServoOnAfterOff, StartsEveryJointFromRest) {
  namespace vw = velmora_qvx::sdk::velmora_works;
  const RunawayStopped& c = GetParam();
  const bool velocity = c.mode == ControlMode::VELOCITY;
  const ControlInterfaces kind = velocity                        ? ControlInterfaces::VELOCITY
                                 : c.mode == ControlMode::EFFORT ? ControlInterfaces::EFFORT
                                                                 : ControlInterfaces::CURRENT;
  const auto set = velocity                        ? vw::ZDFastIdentifier::SET_VELOCITY
                   : c.mode == ControlMode::EFFORT ? vw::ZDFastIdentifier::SET_TORQUE
                                                   : vw::ZDFastIdentifier::SET_CURRENT;
  ASSERT_NO_FATAL_FAILURE(hold_the_posture());
  const std::string device = "joint" + std::to_string(c.joint);
  const double hanging = segment_.sim->state(device).position;
  std::vector<int> modes(32, static_cast<int>(ControlMode::PD));
  for (const int j : stage_of(c.joint)) modes[j] = static_cast<int>(c.mode);
  ASSERT_NO_FATAL_FAILURE(set_modes(modes));
  std::vector<double> command(32, 0.0);
  command[c.joint] = c.hostile;
  for (int tick = 0; tick < 60; ++tick) {  // streamed for 0.15 s
    if (tick % 2 == 0) server_->_set_command(kind, command);
    step_ticks(1);
  }
  ASSERT_EQ(ok("/control/enable", Value("OFF")).as_str(), "OK");
  step_ticks(400);
  ASSERT_EQ(enabled_actuators(), 0u);
  // Off, the forearm hangs by its weight again, as it does on the robot (the simulated devices
  // hold a joint whose servo is off where it is).
  if (!velocity) segment_.sim->set_position(device, hanging);

  const auto sent_before = set_points_sent(*segment_.sim, c.joint, set);
  ASSERT_EQ(ok("/control/enable", Value("ON")).as_str(), "OK");
  EXPECT_EQ(enabled_actuators(), simulated_actuators());
  EXPECT_EQ(modes_of(ok("/control/modes")), modes);
  const double from = measured()[c.joint];
  double furthest = 0.0;
  for (int tick = 0; tick < 200; ++tick) {  // 0.5 s
    step_ticks(1);
    furthest = std::max(furthest, std::abs(measured()[c.joint] - from) * 180.0 / M_PI);
  }
  EXPECT_LE(furthest, c.allowed);
  ASSERT_NO_FATAL_FAILURE(expect_only_zeros_since(*segment_.sim, c.joint, set, sent_before, 100));

  // A speed sent after "ON" is followed.
  if (!velocity) return;
  command[c.joint] = -0.5 * std::copysign(1.0, c.hostile);
  server_->_set_command(ControlInterfaces::VELOCITY, command);
  const double start = measured()[c.joint];
  step_ticks(160);  // 0.4 s
  EXPECT_NEAR(measured()[c.joint] - start, command[c.joint] * 0.4, 0.02);
}

// "ON" holds every joint where it is, however often it comes, "OFF" between them or not: a
// joint whose position target held it at rest keeps that target, and a joint that starts from
// its measured posture (here none) is aimed past it by its weight in the upper body (a linkage
// pair by the stiffness its two actuators' laws give its joints together). Held at the measured
// posture itself, each PD joint settled short of it by its load over its stiffness, and the next
// "ON" held it where it had sagged to: the waist and head, pendulums on their joints, went
// further each time. With the head 1° off and the left arm forward, 12 "ON"s 1.5 s apart took the
// waist pitch 41.0° (T1) and 40.4° (T2) forward, the shoulder 24°, and laid the T1's head pitch on
// its stop (20.9° from the 8th) and the T2's neck roll on its (-28.3° from the 8th); one "ON"
// after "OFF" let the forward arm's shoulder sag 4.6°; with the arms hanging, 20 "ON"s turned
// the T2's neck roll 2.7°. Aimed by each joint's own gain, the T2's neck roll went -3.6° and its
// wrist pitch 13.4° over the 12. With the upper body aimed and the legs held at their measured
// posture, the legs crept instead: the ankle pitches 0.6° at each "ON", on to their linkage's
// end (26°) after about 54, where the ankle rolls, never commanded, began to roll.
enum class OffBefore { NONE, FIRST, EACH };  // an "OFF" before the first "ON", or before each

struct RepeatedServoOn {
  const char* name;
  const char* mechanism;
  bool head_off;     // the head's joints held at -1°
  bool arm_forward;  // the left shoulder pitch held at -1.0 rad, its elbow at -0.6
  OffBefore off;
  int ons;
  int ticks;       // between two "ON"s
  double allowed;  // degrees any joint may be, at any tick, from where it was before the first
};

void PrintTo(const RepeatedServoOn& c, std::ostream* out) { *out << c.name; }

class ServoOnAgain : public LinkageRig, public ::testing::WithParamInterface<RepeatedServoOn> {
 protected:
  std::string mechanism() const override { return GetParam().mechanism; }
};

INSTANTIATE_TEST_SUITE_P(
    Revisions, ServoOnAgain,
    ::testing::Values(
        RepeatedServoOn{"T1_head_off_arm_forward", "T1", true, true, OffBefore::NONE, 12, 600, 1.0},
        RepeatedServoOn{"T2_head_off_arm_forward", "T2", true, true, OffBefore::NONE, 12, 600, 1.0},
        RepeatedServoOn{"T1_arm_forward_after_off", "T1", false, true, OffBefore::FIRST, 1, 600,
                        1.0},
        RepeatedServoOn{"T2_arm_forward_after_off", "T2", false, true, OffBefore::FIRST, 1, 600,
                        1.0},
        RepeatedServoOn{"T2_arms_hanging", "T2", false, false, OffBefore::NONE, 20, 600, 0.5},
        RepeatedServoOn{"T1_arms_hanging_50", "T1", false, false, OffBefore::NONE, 50, 160, 0.5},
        RepeatedServoOn{"T2_arms_hanging_50", "T2", false, false, OffBefore::NONE, 50, 160, 0.5},
        RepeatedServoOn{"T1_head_off_arm_forward_50", "T1", true, true, OffBefore::NONE, 50, 160,
                        0.5},
        RepeatedServoOn{"T2_head_off_arm_forward_50", "T2", true, true, OffBefore::NONE, 50, 160,
                        0.5},
        RepeatedServoOn{"T1_arms_hanging_50_after_off", "T1", false, false, OffBefore::EACH, 50,
                        160, 0.5},
        RepeatedServoOn{"T2_arms_hanging_50_after_off", "T2", false, false, OffBefore::EACH, 50,
                        160, 0.5},
        RepeatedServoOn{"T1_head_off_arm_forward_50_after_off", "T1", true, true, OffBefore::EACH,
                        50, 160, 0.5},
        RepeatedServoOn{"T2_head_off_arm_forward_50_after_off", "T2", true, true, OffBefore::EACH,
                        50, 160, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ServoOnAgain, HoldsEveryJointWhereItWas) {
  const RepeatedServoOn& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(switch_the_servos_on());
  std::vector<double> posture = measured_positions();
  if (c.head_off) {
    for (const int j : {15, 16, 17}) posture[j] = -M_PI / 180.0;
  }
  if (c.arm_forward) {
    posture[18] = -1.0;
    posture[21] = -0.6;
  }
  server_->_set_command(ControlInterfaces::POSITION, posture);
  step_ticks(800);
  const Eigen::VectorXd from = measured();
  int worst_joint = -1, worst_on = 0;
  double worst = 0.0;
  const auto judge = [&](int on) {
    const Eigen::VectorXd q = measured();
    for (int j = 0; j < 32; ++j) {
      const double moved = std::abs(q[j] - from[j]) * 180.0 / M_PI;
      if (moved > worst) std::tie(worst_joint, worst, worst_on) = std::tuple(j, moved, on);
    }
  };
  for (int on = 1; on <= c.ons; ++on) {
    if (c.off == OffBefore::EACH || (c.off == OffBefore::FIRST && on == 1)) {
      ASSERT_EQ(ok("/control/enable", Value("OFF")).as_str(), "OK");
      step_ticks(40);
      judge(on);
    }
    ASSERT_EQ(ok("/control/enable", Value("ON")).as_str(), "OK");
    for (int tick = 0; tick < c.ticks; ++tick) {
      step_ticks(1);
      judge(on);
    }
  }
  EXPECT_LT(worst, c.allowed) << "joint " << worst_joint << " after \"ON\" " << worst_on;
}

// What servo on does with a joint that was not at rest under its target when its servo went
// off: one moved while off (a hand or a fall moves it; here the rig) is held where it is
// measured, with no step back towards its old target; one that was on its way (a position stream
// under way) starts from rest where it stopped, with no step on towards the stream's last
// target. Every other joint stays where it was, whatever the cycles. Holding the old targets, a
// moved joint would be pulled back to where it was, and a streamed one would jump on by its lag.
struct DisturbedWhileOff {
  const char* name;
  const char* mechanism;
  int joint;
  bool streamed;  // else moved by the rig while its servo is off
  double amount;  // degrees the rig moves the device by, or the stream's speed (rad/s)
  // Degrees the joint may end from where it was measured, and move towards its old target: a
  // leg, not aimed for the load it stands on, settles short of its measured posture by its load
  // over its stiffness (0.55° for the T2's hip pitch), once.
  double allowed;
};

void PrintTo(const DisturbedWhileOff& c, std::ostream* out) { *out << c.name; }

class ServoOnAfterADisturbance : public LinkageRig,
                                 public ::testing::WithParamInterface<DisturbedWhileOff> {
 protected:
  std::string mechanism() const override { return GetParam().mechanism; }
};

INSTANTIATE_TEST_SUITE_P(
    Cases, ServoOnAfterADisturbance,
    ::testing::Values(DisturbedWhileOff{"T1_elbow_moved", "T1", 21, false, 4.0, 0.5},
                      DisturbedWhileOff{"T1_knee_moved", "T1", 3, false, -4.0, 1.0},
                      DisturbedWhileOff{"T2_hip_pitch_moved", "T2", 8, false, 4.0, 1.0},
                      DisturbedWhileOff{"T1_elbow_streamed", "T1", 21, true, 1.0, 0.5},
                      DisturbedWhileOff{"T2_shoulder_streamed", "T2", 25, true, -1.0, 0.5}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ServoOnAfterADisturbance, HoldsItWhereItIsAndTheOthersWhereTheyWere) {
  const DisturbedWhileOff& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(switch_the_servos_on());
  const std::string device = "joint" + std::to_string(c.joint);
  std::vector<double> posture = measured_positions();
  server_->_set_command(ControlInterfaces::POSITION, posture);
  step_ticks(800);
  const Eigen::VectorXd from = measured();
  double worst_other = 0.0, worst_step = 0.0;
  int worst_joint = -1;
  for (int cycle = 0; cycle < 8; ++cycle) {
    double old_target = server_->control_commands_copy().position[c.joint] * M_PI / 180.0;
    if (c.streamed) {
      // 0.2 s of a ramp sent every tick, then "OFF" with the stream under way.
      for (int tick = 0; tick < 80; ++tick) {
        posture[c.joint] += c.amount * 0.0025 * (cycle % 2 == 0 ? 1.0 : -1.0);
        server_->_set_command(ControlInterfaces::POSITION, posture);
        step_ticks(1);
      }
      old_target = posture[c.joint];
      ASSERT_GT(std::abs(old_target - measured()[c.joint]) * 180.0 / M_PI, 1.0)
          << "the joint does not lag its stream";
    }
    ASSERT_EQ(ok("/control/enable", Value("OFF")).as_str(), "OK");
    step_ticks(40);
    if (!c.streamed) {
      segment_.sim->set_position(
          device, segment_.sim->state(device).position + c.amount * (cycle % 2 == 0 ? 1.0 : -1.0));
      step_ticks(4);
    }
    const double at = measured()[c.joint];
    const double towards = std::copysign(1.0, old_target - at);
    ASSERT_EQ(ok("/control/enable", Value("ON")).as_str(), "OK");
    for (int tick = 0; tick < 200; ++tick) {
      step_ticks(1);
      const Eigen::VectorXd q = measured();
      worst_step = std::max(worst_step, (q[c.joint] - at) * towards * 180.0 / M_PI);
      for (int j = 0; j < 32; ++j) {
        if (j == c.joint) continue;
        const double moved = std::abs(q[j] - from[j]) * 180.0 / M_PI;
        if (moved > worst_other) std::tie(worst_joint, worst_other) = std::tuple(j, moved);
      }
    }
    EXPECT_LT(std::abs(measured()[c.joint] - at) * 180.0 / M_PI, c.allowed) << "cycle " << cycle;
    if (c.streamed) posture[c.joint] = measured()[c.joint];
  }
  EXPECT_LT(worst_step, c.allowed) << "towards its old target";
  EXPECT_LT(worst_other, 0.5) << "joint " << worst_joint;
}

// A linkage driven at its joints' ends stops there, as its mechanism stops it, whatever drives it:
// a torque in effort mode, or a speed in velocity mode, on one joint of its stage. Stopped only
// at each actuator's own ends (its joint's range at its slot), an ankle roll under 3 N·m read
// 79-94° of its ±25°, both ankle actuators then flipping between ±22 N·m, and the T2's neck left
// its linkage's reach within 0.4 s: its solve failed and every servo went off.
struct DrivenLinkage {
  std::string mechanism;
  int joint;
  ControlMode mode;  // the whole stage's
  double value;      // N·m or rad/s
};

void PrintTo(const DrivenLinkage& c, std::ostream* out) {
  *out << c.mechanism << " joint " << c.joint << " " << c.value;
}

std::vector<DrivenLinkage> driven_linkages() {
  std::vector<DrivenLinkage> cases;
  for (const std::string mechanism : {"T1", "T2"}) {
    for (const int j : linkage_joints(mechanism == "T2")) {
      for (const double torque : {3.0, -3.0, 1e3}) {
        cases.push_back({mechanism, j, ControlMode::EFFORT, torque});
      }
      cases.push_back({mechanism, j, ControlMode::VELOCITY, 1e3});
    }
  }
  return cases;
}

class LinkagesStopAtTheirJointsEnds : public LinkageRig,
                                      public ::testing::WithParamInterface<DrivenLinkage> {
 protected:
  std::string mechanism() const override { return GetParam().mechanism; }
};

INSTANTIATE_TEST_SUITE_P(Driven, LinkagesStopAtTheirJointsEnds,
                         ::testing::ValuesIn(driven_linkages()), [](const auto& info) {
                           const DrivenLinkage& c = info.param;
                           const double v = c.value;
                           return c.mechanism + "_joint" + std::to_string(c.joint) +
                                  (c.mode == ControlMode::VELOCITY ? "_velocity_1e3"
                                   : v == 1e3                      ? "_effort_1e3"
                                   : v > 0.0                       ? "_effort_3"
                                                                   : "_effort_minus_3");
                         });

TEST_P(LinkagesStopAtTheirJointsEnds, WithinTheirRangesAndAtRest) {
  const DrivenLinkage& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(hold_the_posture());
  const std::vector<int> stage = stage_of(c.joint);
  std::vector<int> modes(32, static_cast<int>(ControlMode::PD));
  for (const int j : stage) modes[j] = static_cast<int>(c.mode);
  ASSERT_NO_FATAL_FAILURE(set_modes(modes));
  std::vector<double> command(32, 0.0);
  command[c.joint] = c.value;
  server_->_set_command(
      c.mode == ControlMode::EFFORT ? ControlInterfaces::EFFORT : ControlInterfaces::VELOCITY,
      command);

  constexpr int kTicks = 1000;   // 2.5 s
  constexpr int kResting = 200;  // the last 0.5 s
  constexpr double kRangeMargin = 2.0 * M_PI / 180.0;
  for (int tick = 1; tick <= kTicks; ++tick) {
    step_ticks(1);
    std::lock_guard lock(server_->state_lock);
    for (const int j : stage) {
      SCOPED_TRACE(::testing::Message() << "joint " << j << ", tick " << tick);
      const LinkageJoint limits = linkage_joint(j);
      const double q = server_->states.position[j];
      ASSERT_GE(q, limits.lower - kRangeMargin);
      ASSERT_LE(q, limits.upper + kRangeMargin);
      ASSERT_LE(std::abs(server_->states.effort[j]), limits.effort * 1.01);
      if (tick > kTicks - kResting) {
        ASSERT_LT(std::abs(server_->states.velocity[j]), 1.0);
      }
    }
  }
  EXPECT_EQ(enabled_actuators(), simulated_actuators());
}

// Ordinary steps in PD mode are followed as before, inside the ranges: an ankle and a wrist each
// move by the step within 1° in 1.5 s, and so does the T2's neck beyond the step by what its
// head's weight adds: the head sits above its joints, so tipped it tips on, until the PD's pull
// (its actuators' kp 10: 20 N·m/rad at the pitch, 8 at the roll) holds the 2.8 N·m/rad of its
// weight, a pitch step of 0.2 rad 1.8° further, a roll step of -0.2 rad 6.4° further. (With the
// neck's actuator torques counted against their angles, each neck joint's weight acted on the
// other joint, and neither stepped joint tipped.) And a joint an actuator drives alone turns as
// fast as its own limit lets it: the left shoulder yaw at 7 rad/s (its limit 8), where every
// simulated actuator used to turn at most 2π rad/s.
class OrdinaryLinkageSteps : public RevisionLinkageRig {};

INSTANTIATE_TEST_SUITE_P(Revisions, OrdinaryLinkageSteps, ::testing::Values("T1", "T2"),
                         [](const auto& info) { return std::string(info.param); });

TEST_P(OrdinaryLinkageSteps, AreFollowed) {
  ASSERT_NO_FATAL_FAILURE(hold_the_posture());
  struct Step {
    int joint;
    double step;     // rad
    double tip_deg;  // how much further the weight takes it
  };
  std::vector<Step> steps{{4, -0.2, 0.0}, {5, 0.15, 0.0}, {23, 0.25, 0.0}, {24, -0.2, 0.0}};
  if (neck()) steps.insert(steps.end(), {{15, 0.2, 1.8}, {16, -0.2, -6.4}});
  for (const auto& [joint, step, tip_deg] : steps) {
    SCOPED_TRACE(joint);
    command_the_posture();
    step_ticks(400);
    const double from = measured()[joint];
    std::vector<double> target = held_;
    target[joint] += step;
    server_->_set_command(ControlInterfaces::POSITION, target);
    step_ticks(600);
    EXPECT_NEAR(measured()[joint] - from, step + tip_deg * M_PI / 180.0, M_PI / 180.0);
  }
}

// The T2's neck driven from the held posture as a client drives it: the joint commanded turns the
// way it is told, its partner stays about where it was, and a joint's published rate is the rate
// its published angle moves at. An actuator's rate and torque count the way its angle counts;
// converted with the solver's own signs instead (both actuators' rates and the l actuator's
// torque counted against their angles, both ways and in the simulated head's weight), a pitch
// speed of +0.5 rad/s turned the pitch -0.2 rad in 0.4 s while it was published as +0.5 rad/s,
// +2 N·m on the pitch turned the roll 0.52 rad and the pitch 0.08, and a 10° pitch step in PD
// left the roll 2.3° off.
struct NeckDrive {
  const char* name;
  ControlMode mode;     // of the neck stage; the rest stays in PD
  int joint;            // 15 pitch, 16 roll
  double value;         // rad/s, N·m, or the step of its PD target (rad)
  int ticks;            // how long it is driven
  double least_move;    // rad, the commanded way
  double other_share;   // the partner's move at most this share of the driven joint's
  double other_within;  // rad, the partner's move at most this
};

void PrintTo(const NeckDrive& c, std::ostream* out) { *out << c.name; }

class NeckDrivenAsCommanded : public LinkageRig, public ::testing::WithParamInterface<NeckDrive> {
 protected:
  std::string mechanism() const override { return "T2"; }
};

constexpr double kAnyShare = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    T2, NeckDrivenAsCommanded,
    ::testing::Values(
        NeckDrive{"pitch_speed_up", ControlMode::VELOCITY, 15, 0.5, 160, 0.05, 1.0 / 3, kAnyShare},
        NeckDrive{"pitch_speed_down", ControlMode::VELOCITY, 15, -0.5, 160, 0.05, 1.0 / 3,
                  kAnyShare},
        NeckDrive{"roll_speed_up", ControlMode::VELOCITY, 16, 0.5, 160, 0.05, 1.0 / 3, kAnyShare},
        NeckDrive{"roll_speed_down", ControlMode::VELOCITY, 16, -0.5, 160, 0.05, 1.0 / 3,
                  kAnyShare},
        NeckDrive{"pitch_torque_up", ControlMode::EFFORT, 15, 2.0, 120, 0.05, 1.0 / 3, kAnyShare},
        NeckDrive{"pitch_torque_down", ControlMode::EFFORT, 15, -2.0, 120, 0.05, 1.0 / 3,
                  kAnyShare},
        NeckDrive{"roll_torque_up", ControlMode::EFFORT, 16, 2.0, 120, 0.05, 1.0 / 3, kAnyShare},
        NeckDrive{"roll_torque_down", ControlMode::EFFORT, 16, -2.0, 120, 0.05, 1.0 / 3, kAnyShare},
        NeckDrive{"pitch_step", ControlMode::PD, 15, 10.0 * M_PI / 180.0, 600, 9.0 * M_PI / 180.0,
                  kAnyShare, 0.5 * M_PI / 180.0},
        NeckDrive{"roll_step", ControlMode::PD, 16, -10.0 * M_PI / 180.0, 600, 9.0 * M_PI / 180.0,
                  kAnyShare, 0.5 * M_PI / 180.0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(NeckDrivenAsCommanded, TheJointTurnsTheWayItIsToldAndItsPartnerStays) {
  const NeckDrive& c = GetParam();
  const int other = c.joint == 15 ? 16 : 15;
  ASSERT_NO_FATAL_FAILURE(hold_the_posture());
  std::vector<int> modes(32, static_cast<int>(ControlMode::PD));
  modes[15] = modes[16] = static_cast<int>(c.mode);
  ASSERT_NO_FATAL_FAILURE(set_modes(modes));
  const Eigen::VectorXd from = measured();
  if (c.mode == ControlMode::PD) {
    std::vector<double> target = held_;
    target[c.joint] += c.value;
    server_->_set_command(ControlInterfaces::POSITION, target);
  } else {
    std::vector<double> command(32, 0.0);
    command[c.joint] = c.value;
    server_->_set_command(
        c.mode == ControlMode::EFFORT ? ControlInterfaces::EFFORT : ControlInterfaces::VELOCITY,
        command);
  }
  // The published rate against the published angle's own, over the window's last 0.1 s.
  constexpr int kRateTicks = 40;
  double published_rate = 0.0;
  double angle_before = 0.0;
  for (int tick = 1; tick <= c.ticks; ++tick) {
    step_ticks(1);
    if (tick == c.ticks - kRateTicks) angle_before = measured()[c.joint];
    if (tick > c.ticks - kRateTicks) {
      std::lock_guard lock(server_->state_lock);
      published_rate += server_->states.velocity[c.joint] / kRateTicks;
    }
  }
  const Eigen::VectorXd to = measured();
  const double sign = c.value > 0.0 ? 1.0 : -1.0;
  const double driven = sign * (to[c.joint] - from[c.joint]);
  const double partner = std::abs(to[other] - from[other]);
  EXPECT_GT(driven, c.least_move);
  EXPECT_LT(partner, c.other_share * std::abs(driven)) << "driven " << driven;
  EXPECT_LT(partner, c.other_within);
  if (c.mode == ControlMode::VELOCITY) {
    const double angle_rate = (to[c.joint] - angle_before) / (kRateTicks * 0.0025);
    EXPECT_NEAR(published_rate, angle_rate, 0.3 * std::abs(angle_rate)) << "angle rate";
  }
  EXPECT_EQ(enabled_actuators(), simulated_actuators());
}

// A client's target for a linkage pair, inside the ranges the docs give each joint or past
// them, alone and together: sent as a step, as a 0.5 s ramp (the samples of a planned move) or
// as impedance samples, it switches no servo off. One the pair reaches ends where it was sent,
// within its PD sag; one it does not ends at the edge of the reach on its own side, neither
// joint dropped to 0. The left wrist at roll 50°, pitch 35° and the T2 neck at pitch -170°
// switched every servo off, as a step and as a ramp; the wrist at roll 50° with pitch 10° to
// 30° ended with the pitch at 0.01°, each of its actuators clipped alone to its row. (The PD
// sag: the T2's head sits above its joints and tips on past a target, by about half a roll step
// at the default gains (see OrdinaryLinkageSteps), further with the impedance mode's softer ones.)
enum class Delivery { STEP, RAMP, IMPEDANCE };

struct ClientLinkageTarget {
  const char* mechanism;
  const char* name;
  int a, b;  // the pair's slots
  double a_deg, b_deg;
  bool reachable;  // the pair reaches it as sent
  Delivery delivery;
  double sag_deg;  // how far from its target the PD law holds it under its load
};

void PrintTo(const ClientLinkageTarget& c, std::ostream* out) {
  *out << c.mechanism << "_" << c.name;
}

class ClientLinkageTargets : public LinkageRig,
                             public ::testing::WithParamInterface<ClientLinkageTarget> {
 protected:
  std::string mechanism() const override { return GetParam().mechanism; }
};

INSTANTIATE_TEST_SUITE_P(
    Targets, ClientLinkageTargets,
    ::testing::Values(
        ClientLinkageTarget{"T1", "wrist_roll50_pitch35_step", 23, 24, 50, 35, false,
                            Delivery::STEP, 1.5},
        ClientLinkageTarget{"T1", "wrist_roll50_pitch35_ramp", 23, 24, 50, 35, false,
                            Delivery::RAMP, 1.5},
        ClientLinkageTarget{"T1", "wrist_roll50_pitch35_impedance", 23, 24, 50, 35, false,
                            Delivery::IMPEDANCE, 3.0},
        ClientLinkageTarget{"T1", "wrist_roll50_pitch10", 23, 24, 50, 10, false, Delivery::STEP,
                            1.5},
        ClientLinkageTarget{"T1", "wrist_roll50_pitch30", 23, 24, 50, 30, false, Delivery::STEP,
                            1.5},
        ClientLinkageTarget{"T1", "wrist_roll45_pitch35", 23, 24, 45, 35, false, Delivery::STEP,
                            1.5},
        ClientLinkageTarget{"T1", "wrist_roll30_pitch30", 23, 24, 30, 30, false, Delivery::STEP,
                            1.5},
        ClientLinkageTarget{"T1", "right_wrist_roll_minus40_pitch20", 30, 31, -40, 20, false,
                            Delivery::STEP, 1.5},
        ClientLinkageTarget{"T1", "wrist_reached", 23, 24, 15, -12, true, Delivery::STEP, 1.5},
        ClientLinkageTarget{"T1", "ankle_pitch_minus50_roll15_ramp", 4, 5, -50, 15, false,
                            Delivery::RAMP, 1.5},
        ClientLinkageTarget{"T1", "right_ankle_pitch25_roll25", 10, 11, 25, 25, false,
                            Delivery::STEP, 1.5},
        ClientLinkageTarget{"T1", "ankle_reached", 4, 5, -12, 6, true, Delivery::STEP, 1.5},
        ClientLinkageTarget{"T2", "neck_pitch_minus170_step", 15, 16, -170, 0, false,
                            Delivery::STEP, 3.5},
        ClientLinkageTarget{"T2", "neck_pitch_minus170_ramp", 15, 16, -170, 0, false,
                            Delivery::RAMP, 3.5},
        ClientLinkageTarget{"T2", "neck_pitch_minus40_roll20_impedance", 15, 16, -40, 20, false,
                            Delivery::IMPEDANCE, 7.0},
        ClientLinkageTarget{"T2", "neck_reached", 15, 16, 8, -6, true, Delivery::STEP, 3.5}),
    [](const auto& info) { return std::string(info.param.mechanism) + "_" + info.param.name; });

TEST_P(ClientLinkageTargets, SwitchNoServoOffAndEndInTheReachOnTheirSide) {
  const ClientLinkageTarget& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(hold_the_posture());
  const Eigen::VectorXd from = measured();
  Eigen::VectorXd target = Eigen::Map<const Eigen::VectorXd>(held_.data(), 32);
  target[c.a] = c.a_deg * M_PI / 180.0;
  target[c.b] = c.b_deg * M_PI / 180.0;
  const auto all_on = [&] { return enabled_actuators() == simulated_actuators(); };
  switch (c.delivery) {
    case Delivery::STEP:
      put("/control/joints/position", pack(Value(target)));
      ASSERT_TRUE(eventually([&] {
        return std::abs(server_->control_commands_copy().position[c.a] -
                        held_[c.a] * 180.0 / M_PI) > 1e-6;
      }));
      break;
    case Delivery::RAMP:
      for (int tick = 1; tick <= 200; ++tick) {
        const Eigen::VectorXd held = Eigen::Map<const Eigen::VectorXd>(held_.data(), 32);
        const Eigen::VectorXd sample = held + (tick / 200.0) * (target - held);
        server_->_set_command(ControlInterfaces::POSITION,
                              std::vector<double>(sample.data(), sample.data() + 32), false, true);
        step_ticks(1);
        ASSERT_TRUE(all_on()) << "tick " << tick;
      }
      break;
    case Delivery::IMPEDANCE:
      // As the server's subscriber steps the mode with each sample.
      for (int tick = 0; tick < 400; ++tick) {
        if (tick % 2 == 0) {
          server_->impedance_controller().step(target, std::nullopt, std::nullopt, true);
        }
        step_ticks(1);
        ASSERT_TRUE(all_on()) << "tick " << tick;
      }
      break;
  }
  for (int tick = 0; tick < 800; tick += 50) {
    step_ticks(50);
    ASSERT_TRUE(all_on()) << "tick " << tick << ": " << enabled_actuators() << " on";
  }
  // Where the record holds the pair: the target, or the edge of the reach on the line to it.
  const auto record = server_->control_commands_copy();
  const std::array<double, 2> held{record.position[c.a], record.position[c.b]};
  const std::array<double, 2> sent{c.a_deg, c.b_deg};
  const Eigen::VectorXd to = measured();
  const std::array<double, 2> ended{to[c.a] * 180.0 / M_PI, to[c.b] * 180.0 / M_PI};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(::testing::Message() << "joint " << (k == 0 ? c.a : c.b));
    if (c.reachable) {
      EXPECT_NEAR(held[k], sent[k], 1e-9);
    } else if (sent[k] != 0.0) {
      EXPECT_EQ(std::signbit(held[k]), std::signbit(sent[k]));
      EXPECT_LT(std::abs(held[k]), std::abs(sent[k]));
    }
    EXPECT_NEAR(ended[k], held[k], c.sag_deg) << "from " << from[k == 0 ? c.a : c.b] * 180.0 / M_PI;
    if (sent[k] != 0.0) {
      EXPECT_EQ(std::signbit(ended[k]), std::signbit(sent[k])) << ended[k];
      EXPECT_GT(std::abs(ended[k]), 2.0) << "dropped to " << ended[k];
    }
  }
}

// A pair held at the edge of its reach and aimed past its pose by its weight (the hold of servo
// on and of the impedance mode's end) is held within the reach, as a client's target is: the left
// wrist at the edge its target roll 50°, pitch 35° is bounded to (21.9°, 21.9°) was aimed to
// (36.0°, 35.2°), past it, where each actuator is clipped alone to its row.
TEST_F(LinkageRig, AHoldAimedPastAPairsReachStaysWithinIt) {
  ASSERT_NO_FATAL_FAILURE(hold_the_posture());
  std::vector<double> target = held_;
  target[23] = 50.0 * M_PI / 180.0;
  target[24] = 35.0 * M_PI / 180.0;
  server_->_set_command(ControlInterfaces::POSITION, target, false, true);
  step_ticks(400);
  ASSERT_EQ(enabled_actuators(), simulated_actuators());
  const Eigen::VectorXd at = measured();
  const std::array<double, 2> edge{server_->control_commands_copy().position[23],
                                   server_->control_commands_copy().position[24]};
  // Weights far past what the wrist carries: each joint aimed the most a hold aims, outwards.
  const std::vector<int> joints{23, 24};
  std::vector<double> position(at.data(), at.data() + 32);
  const std::vector<double> weight{1e3, 1e3};  // N·m, one per entry of `joints`
  server_->hold_posture(joints, position, weight);
  const auto record = server_->control_commands_copy();
  for (int k = 0; k < 2; ++k) {
    EXPECT_LE(std::abs(record.position[23 + k]), std::abs(edge[k]) + 0.5) << 23 + k;
  }
  for (int tick = 0; tick < 200; tick += 50) {
    step_ticks(50);
    ASSERT_EQ(enabled_actuators(), simulated_actuators()) << "tick " << tick;
  }
}

TEST_F(LinkageRig, AJointTurnsAsFastAsItsLimitLetsIt) {
  ASSERT_NO_FATAL_FAILURE(hold_the_posture());
  constexpr int kShoulderYaw = 20;
  std::vector<int> modes(32, static_cast<int>(ControlMode::PD));
  modes[kShoulderYaw] = static_cast<int>(ControlMode::VELOCITY);
  ASSERT_NO_FATAL_FAILURE(set_modes(modes));
  std::vector<double> velocity(32, 0.0);
  velocity[kShoulderYaw] = 7.0;
  server_->_set_command(ControlInterfaces::VELOCITY, velocity);
  step_ticks(20);  // 50 ms: 0.35 rad of its ±2.97
  std::lock_guard lock(server_->state_lock);
  EXPECT_GE(server_->states.velocity[kShoulderYaw], 6.8);
  EXPECT_LE(server_->states.velocity[kShoulderYaw], 7.0 * 1.01);
}

// Servo off and on, again and again, while impedance samples stream and joint commands end the
// mode now and then: the servo-on service's own tick runs beside the loop's, and the mode's
// steps, its hold in the loop's ticks and its ends all overlap. (The thread sanitizer's build
// tells whether any of them touch one thing unguarded.) The robot ends out of current mode.
TEST_F(ServerRig, ServoOnAndOffWhileImpedanceSamplesStream) {
  calibrate();
  start_ticking();
  wait_ticks(20);
  ASSERT_EQ(ok("/control/enable", Value("ON")).as_str(), "OK");
  const std::vector<double> posture = measured_positions();
  const Eigen::VectorXd target = Eigen::Map<const Eigen::VectorXd>(posture.data(), 32);
  std::atomic<bool> streaming{true};
  std::atomic<int> sent{0};
  std::jthread stream([&] {
    auto impedance = client_->declare_publisher(ns_ + "/control/impedance");
    auto joints = client_->declare_publisher(ns_ + "/control/joints/position");
    const auto sample = pack(Value(Value::Map{{"position", target}}));
    const auto hold = pack(Value(target));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; streaming && i < 3000 && std::chrono::steady_clock::now() < until; ++i) {
      // Every 10th sample a joint command: the mode ends, and the next sample starts it again.
      // Between samples the loop's ticks hold the mode, as one sample alone leaves it.
      if (i % 10 == 9) {
        joints.put(std::span<const std::uint8_t>(hold));
      } else {
        impedance.put(std::span<const std::uint8_t>(sample));
      }
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  for (int round = 0; round < 4; ++round) {
    EXPECT_EQ(ok("/control/enable", Value("OFF")).as_str(), "OK") << round;
    EXPECT_EQ(ok("/control/enable", Value("ON")).as_str(), "OK") << round;
  }
  streaming = false;
  stream.join();
  EXPECT_GT(sent.load(), 10);

  put("/control/joints/position", pack(Value(target)));
  EXPECT_TRUE(eventually([&] { return !server_->impedance_controller().enabled(); }));
  EXPECT_TRUE(eventually([&] {
    return actuators_in_mode(velmora_devices::ControlMode::CURRENT) == 0;
  })) << actuators_in_mode(velmora_devices::ControlMode::CURRENT);
  EXPECT_EQ(enabled_actuators(), simulated_actuators());
}

TEST_F(ServerRig, GainsAndModesAreReadAndReplaced) {
  const Value gains = ok("/control/gains");
  ASSERT_TRUE(gains.is_map());
  std::vector<std::string> names;
  for (const auto& [k, v] : gains.as_map()) names.push_back(k.as_str());
  EXPECT_THAT(names,
              ::testing::ElementsAre("position_control_kp", "velocity_control_kp",
                                     "velocity_control_ki", "pd_control_kp", "pd_control_kd"));
  LogCapture log;
  const Value updated = ok("/control/gains", Value(Value::Map{{"pd_control_kp", vec(31, 1.0)},
                                                              {"pd_control_kd", vec(32, 2.0)},
                                                              {"kp", vec(32, 1.0)}}));
  EXPECT_EQ(updated.find("pd_control_kd")->to_vector(), Eigen::VectorXd::Constant(32, 2.0));
  EXPECT_EQ(updated.find("pd_control_kp")->to_vector(), gains.find("pd_control_kp")->to_vector());
  EXPECT_TRUE(log.count("Invalid gains: pd_control_kp") > 0);
  EXPECT_TRUE(log.count("Invalid gain key: kp") > 0);

  Value::Array modes(32, Value(4));
  modes[0] = Value(1);
  const Value set = ok("/control/modes", Value(modes));
  EXPECT_EQ(set.as_array()[0].as_int(), 1);
  EXPECT_EQ(set.as_array()[1].as_int(), 4);
  EXPECT_EQ(ok("/control/modes", Value(Value::Array(31, Value(4)))).as_array().size(), 32u);
  EXPECT_TRUE(log.count("Incompatible modes length. Do nothing.") > 0);
}

// The modes service takes every control mode a client can name, OTHER included, and refuses a
// request holding any other number whole: nothing of it is kept, and the reply carries the modes
// in force. 11, a number the robot knows as a mode of its own, is no control mode either.
TEST_F(ServerRig, ModesTakeEveryControlModeAndRefuseOtherNumbersWhole) {
  const auto with_joint_7 = [](Value mode) {
    Value::Array modes(32, Value(static_cast<int>(ControlMode::POSITION)));
    modes[7] = std::move(mode);
    return Value(modes);
  };
  for (const ControlMode m :
       {ControlMode::NONE, ControlMode::CURRENT, ControlMode::EFFORT, ControlMode::VELOCITY,
        ControlMode::POSITION, ControlMode::PD, ControlMode::OTHER}) {
    const Value request = with_joint_7(Value(static_cast<int>(m)));
    EXPECT_EQ(modes_of(ok("/control/modes", request)), modes_of(request)) << to_string(m);
    EXPECT_EQ(server_->control_commands_copy().control_mode, modes_of(request)) << to_string(m);
  }
  const std::vector<int> in_force = modes_of(ok("/control/modes"));
  Eigen::VectorXd as_array = Eigen::VectorXd::Constant(32, 4.0);
  as_array[7] = 11.0;
  for (const Value& refused :
       {with_joint_7(Value(5)), with_joint_7(Value(6)), with_joint_7(Value(7)),
        with_joint_7(Value(8)), with_joint_7(Value(11)), with_joint_7(Value(-1)),
        with_joint_7(Value(std::int64_t{1} << 40)), with_joint_7(Value(4.0)), Value(as_array)}) {
    const auto reply = ok("/control/modes", refused);
    EXPECT_EQ(modes_of(reply), in_force) << python_repr(refused);
    EXPECT_EQ(server_->control_commands_copy().control_mode, in_force) << python_repr(refused);
  }
}

// A joint in OTHER goes on with the command it had, in its mode, while a position command moves
// the joints beside it; back in PD it takes the next command's target.
TEST_F(ServerRig, AJointInOtherKeepsItsCommandWhileTheOthersFollow) {
  constexpr int kShoulderYaw = 20, kElbow = 21;
  calibrate();
  start_ticking();
  wait_ticks(20);
  ASSERT_EQ(ok("/control/enable", Value("ON")).as_str(), "OK");
  auto& robot = server_->robot_interface();
  const auto joint_target = [&](int j) {
    std::lock_guard tick(robot.tick_mutex);
    return std::pair{robot.joints[j]->target_control_mode, robot.joints[j]->target_position};
  };
  const double held_deg = joint_target(kElbow).second;
  ASSERT_EQ(joint_target(kElbow).first, velmora_core::JointControlMode::PD);

  Value::Array modes(32, Value(static_cast<int>(ControlMode::PD)));
  modes[kElbow] = Value(static_cast<int>(ControlMode::OTHER));
  ASSERT_EQ(ok("/control/modes", Value(modes)).as_array(), modes);
  const std::vector<double> start = measured_positions();
  Eigen::VectorXd command = Eigen::Map<const Eigen::VectorXd>(start.data(), 32);
  command[kShoulderYaw] += 0.2;
  command[kElbow] -= 0.2;
  const double shoulder_deg = command[kShoulderYaw] * 180.0 / M_PI;
  const double elbow_deg = command[kElbow] * 180.0 / M_PI;
  put("/control/joints/position", pack(Value(command)));
  EXPECT_TRUE(eventually([&] {
    return std::abs(joint_target(kShoulderYaw).second - shoulder_deg) < 1e-9;
  })) << joint_target(kShoulderYaw).second
      << " towards " << shoulder_deg;
  wait_ticks(20);
  EXPECT_EQ(joint_target(kElbow).first, velmora_core::JointControlMode::PD);
  EXPECT_DOUBLE_EQ(joint_target(kElbow).second, held_deg);

  modes[kElbow] = Value(static_cast<int>(ControlMode::PD));
  ASSERT_EQ(ok("/control/modes", Value(modes)).as_array(), modes);
  put("/control/joints/position", pack(Value(command)));
  EXPECT_TRUE(eventually([&] { return std::abs(joint_target(kElbow).second - elbow_deg) < 1e-9; }))
      << joint_target(kElbow).second << " towards " << elbow_deg;
}

TEST_F(ServerRig, EnableHoldsThePostureAndServoOffAnswers) {
  calibrate();
  start_ticking();
  wait_ticks(20);
  // The hold posture is the measured one, in degrees, before the servos come on (once they hold
  // it, the soft ankles sag a little under the feet).
  const std::vector<double> measured = measured_positions();
  EXPECT_EQ(ok("/control/enable", Value("ON")).as_str(), "OK");
  const std::size_t n = simulated_actuators();
  EXPECT_TRUE(eventually([&] { return enabled_actuators() == n; })) << enabled_actuators();
  const auto record = server_->control_commands_copy();
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_NEAR(record.position[i], measured[i] * 180.0 / M_PI, 0.5) << i;
  }
  EXPECT_EQ(ok("/control/enable", Value("OFF")).as_str(), "OK");
  EXPECT_TRUE(eventually([&] { return enabled_actuators() == 0; })) << enabled_actuators();
}

// A refused servo on is asked once more after a warning; refused again, it is the error reply
// and never "OK". Either way the measured posture is already the position command.
struct RefusalCase {
  const char* name;
  bool calibrated;    // else the robot itself refuses every servo on
  std::string error;  // the error reply; empty: "OK"
  std::string warning;
};

class ServoOnRefusal : public ServerRig, public ::testing::WithParamInterface<RefusalCase> {};

const std::string kNoHome =
    "Failed to enable: servo on was refused: the robot has no home calibration (store it with "
    "velmora-qvx-server --set-home, started in the folder this program is started in, or the "
    "server's control/set_home query, then restart)";

INSTANTIATE_TEST_SUITE_P(
    Cases, ServoOnRefusal,
    ::testing::Values(RefusalCase{"uncalibrated_refused_twice", false, kNoHome, kNoHome},
                      RefusalCase{"refused_once_then_accepted", true, "",
                                  "Failed to enable: servo on was refused: busy"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(ServoOnRefusal, RetriedOnceThenAnError) {
  const RefusalCase& c = GetParam();
  // A calibrated robot that refuses servo on until the server has warned about a refusal.
  auto refusing = std::make_shared<std::atomic<bool>>(true);
  if (c.calibrated) {
    calibrate();
    auto& robot = server_->robot_interface();
    auto entry = *robot.find_task(TaskCommand::TASK_SERVO_ON);
    entry.refusal = [refusing] { return refusing->load() ? std::string("busy") : std::string(); };
    robot.add_task(entry);
  }
  OnLogLine accept("Failed to enable: ", [refusing] { refusing->store(false); });
  LogCapture log("WARNING");
  start_ticking();
  wait_ticks(20);
  // The posture the servos are asked to hold (nothing moves while they are off).
  const std::vector<double> measured = measured_positions();
  const auto replies = get("/control/enable", Value("ON"));
  ASSERT_EQ(replies.size(), 1u);
  if (c.error.empty()) {
    EXPECT_TRUE(replies[0].ok) << replies[0].payload_text();
    EXPECT_EQ(msgpack_numpy::unpack(replies[0].payload).as_str(), "OK");
  } else {
    EXPECT_FALSE(replies[0].ok);
    EXPECT_EQ(replies[0].payload_text(), c.error);
    EXPECT_TRUE(log.contains("ERROR Failed to enable or disable: " +
                             c.error.substr(std::string("Failed to enable: ").size())))
        << log.text();
  }
  EXPECT_EQ(log.count("WARNING Failed to enable: "), 1u) << log.text();
  EXPECT_TRUE(log.contains("WARNING " + c.warning)) << log.text();

  const auto record = server_->control_commands_copy();
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_NEAR(record.position[i], measured[i] * 180.0 / M_PI, 0.5) << i;
  }
  const std::size_t n = simulated_actuators();
  if (c.error.empty()) {
    EXPECT_TRUE(eventually([&] { return enabled_actuators() == n; })) << enabled_actuators();
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(enabled_actuators(), 0u);
  }
}

// "OFF" is the request that makes the robot safe: it is taken at once, whatever waits or runs,
// and no "ON" received before it switches the servos on after it. Queued behind the "ON"s, an
// "OFF" sent behind 4 "ON"s fired 10 ms apart was answered after 0.76 s, and one in a burst was
// refused as busy.
class OffOvertakesOns : public ServerRig {
 protected:
  using Replies = std::future<std::vector<zn::Reply>>;
  // A control/enable query sent now (raw payload bytes), its replies awaited on a thread of its
  // own; each takes its turn behind the ones sent before it.
  Replies send(std::vector<std::uint8_t> payload) {
    return std::async(std::launch::async, [this, payload = std::move(payload)] {
      return get_raw("/control/enable", payload, std::chrono::milliseconds(30000));
    });
  }
  std::vector<Replies> send_ons(int n, std::chrono::milliseconds apart) {
    std::vector<Replies> sent;
    for (int i = 0; i < n; ++i) {
      sent.push_back(send(pack(Value("ON"))));
      std::this_thread::sleep_for(apart);
    }
    return sent;
  }
  // The one reply of each query: "OK", or its error text.
  static std::vector<std::string> answers(std::vector<Replies>& sent) {
    std::vector<std::string> out;
    for (auto& s : sent) {
      const auto replies = s.get();
      if (replies.size() != 1) {
        out.push_back(fmt::format("<{} replies>", replies.size()));
      } else if (replies[0].ok) {
        out.push_back(msgpack_numpy::unpack(replies[0].payload).as_str());
      } else {
        out.push_back(replies[0].payload_text());
      }
    }
    return out;
  }
  static constexpr const char* kBusy = "Server busy: too many pending requests on 'enable'.";
  static constexpr const char* kOvertaken = "Failed to enable: an \"OFF\" came after this \"ON\"";
};

struct OffCase {
  const char* name;
  bool servos_on;                 // the servos are on before the "ON"s
  std::vector<std::uint8_t> off;  // the "OFF" as its client writes the text
  int off_after_ms;               // after the first "ON"
};
void PrintTo(const OffCase& c, std::ostream* out) { *out << c.name; }

class OffAheadOfOns : public OffOvertakesOns, public ::testing::WithParamInterface<OffCase> {};

// The "ON" under way hands TASK_SERVO_ON over about 0.1 s after it came and answers about 0.12 s
// later: the "OFF" comes in its first pause, or once it has switched the servos on.
INSTANTIATE_TEST_SUITE_P(
    Cases, OffAheadOfOns,
    ::testing::Values(
        // As Python's msgpack writes it.
        OffCase{"servos_on", true, {0xa3, 'O', 'F', 'F'}, 45},
        // In the longer str 16 form another writer may use.
        OffCase{"servos_off_in_the_first_pause", false, {0xda, 0, 3, 'O', 'F', 'F'}, 45},
        OffCase{"servos_off_after_the_hand_over", false, {0xa3, 'O', 'F', 'F'}, 160}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(OffAheadOfOns, IsAnsweredAtOnceAndNoOnBeforeItSwitchesTheServosOn) {
  const OffCase& c = GetParam();
  calibrate();
  start_ticking();
  wait_ticks(20);
  const std::size_t n = simulated_actuators();
  if (c.servos_on) {
    ASSERT_EQ(ok("/control/enable", Value("ON")).as_str(), "OK");
    ASSERT_TRUE(eventually([&] { return enabled_actuators() == n; })) << enabled_actuators();
  }
  // One "ON" under way, four waiting.
  const auto first = std::chrono::steady_clock::now();
  std::vector<Replies> ons = send_ons(5, std::chrono::milliseconds(5));
  std::this_thread::sleep_until(first + std::chrono::milliseconds(c.off_after_ms));
  const auto sent = std::chrono::steady_clock::now();
  const auto off = get_raw("/control/enable", c.off);
  const auto answered = std::chrono::steady_clock::now() - sent;
  ASSERT_EQ(off.size(), 1u);
  ASSERT_TRUE(off[0].ok) << off[0].payload_text();
  EXPECT_EQ(msgpack_numpy::unpack(off[0].payload).as_str(), "OK");
  // Within 50 ms, with room for a loaded sanitizer build; queued, it took 0.76 s or more.
  EXPECT_LT(answered, std::chrono::milliseconds(250))
      << std::chrono::duration<double, std::milli>(answered).count() << " ms";
  RecordProperty(
      "off_answered_us",
      std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(answered).count()));
  // Every device says it is off, and none comes on again: each "ON" from before ends without
  // switching it on, the one under way too, and says why.
  EXPECT_TRUE(eventually([&] { return enabled_actuators() == 0; })) << enabled_actuators();
  std::vector<std::string> replies;
  std::thread collect([&] { replies = answers(ons); });
  std::optional<int> came_on_ms;
  for (int i = 0; i < 60 && !came_on_ms; ++i) {
    if (enabled_actuators() != 0) came_on_ms = i * 10;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  collect.join();
  EXPECT_FALSE(came_on_ms) << "servos on " << *came_on_ms << " ms after the \"OFF\"s reply";
  EXPECT_THAT(replies, ::testing::Each(std::string(kOvertaken)));
  EXPECT_EQ(enabled_actuators(), 0u);
  // An "ON" after the "OFF" runs as usual.
  EXPECT_EQ(ok("/control/enable", Value("ON")).as_str(), "OK");
  EXPECT_TRUE(eventually([&] { return enabled_actuators() == n; })) << enabled_actuators();
}

// The queue's bound still holds for the "ON"s, before the "OFF" and after it; never for the
// "OFF". 12 "ON"s 10 ms apart: one runs, 8 wait, those past them are refused.
TEST_F(OffOvertakesOns, ABurstOfOnsBeyondTheBoundIsRefusedAndTheOffInItIsNot) {
  calibrate();
  start_ticking();
  wait_ticks(20);
  std::vector<Replies> before = send_ons(12, std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  const auto off = get("/control/enable", Value("OFF"));
  ASSERT_EQ(off.size(), 1u);
  EXPECT_TRUE(off[0].ok) << off[0].payload_text();
  std::vector<Replies> after = send_ons(12, std::chrono::milliseconds(10));
  const auto before_replies = answers(before);
  const auto after_replies = answers(after);
  const auto count = [](const std::vector<std::string>& v, const std::string& text) {
    return std::count(v.begin(), v.end(), text);
  };
  EXPECT_GE(count(before_replies, kBusy), 1) << ::testing::PrintToString(before_replies);
  EXPECT_EQ(count(before_replies, kBusy) + count(before_replies, kOvertaken), 12)
      << ::testing::PrintToString(before_replies);
  EXPECT_GE(count(after_replies, kBusy), 1) << ::testing::PrintToString(after_replies);
  EXPECT_EQ(count(after_replies, kBusy) + count(after_replies, "OK"), 12)
      << ::testing::PrintToString(after_replies);
  EXPECT_EQ(enabled_actuators(), simulated_actuators());
}

TEST_F(ServerRig, SetHomeAndRebootReplyAfterTheirWait) {
  start_ticking();
  const auto t0 = std::chrono::steady_clock::now();
  const Value reply = ok("/control/set_home", Value("anything"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_EQ(reply.find("status")->as_str(), "OK");
  EXPECT_TRUE(std::filesystem::exists(dir_ / "sensor_offset.json"));
  EXPECT_EQ(ok("/control/reboot").find("status")->as_str(), "OK");
}

// A set home whose offsets could not be stored (the folder is gone), or that no tick ran, is an
// error reply, never "OK".
TEST_F(ServerRig, SetHomeThatStoredNothingIsAnError) {
  const std::string failure = "Failed service call on '" + ns_ + "/control/set_home': ";
  // No loop ticking: the task never runs, and does not run later either (the reply said so).
  EXPECT_EQ(error("/control/set_home"), failure + "the set-home task did not run");
  start_ticking();
  wait_ticks(40);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "sensor_offset.json"));

  std::filesystem::remove_all(dir_);
  const auto t0 = std::chrono::steady_clock::now();
  const std::string text = error("/control/set_home");
  EXPECT_TRUE(text.starts_with(failure + "set home failed: cannot write " +
                               (dir_ / "sensor_offset.json").string()))
      << text;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1500));
  EXPECT_FALSE(std::filesystem::exists(dir_));
  std::filesystem::create_directories(dir_);  // for the rig's own files
}

// A set home with encoders that give no reading stores nothing, neither in the offsets file nor
// in the encoders, and names the encoders not read: through the service and through the one-shot
// run that --set-home makes at start-up.
TEST_F(ServerRig, SetHomeWithEncodersNotReadStoresNothingAndNamesThem) {
  calibrate();
  const auto file = dir_ / "sensor_offset.json";
  const auto read_file = [&] {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string stored = read_file();
  ASSERT_FALSE(stored.empty());
  auto& robot = dynamic_cast<velmora_qvx::robot::qv1::RobotQV1&>(server_->robot_interface());
  ASSERT_GT(robot.number_of_sensor_zd_vnc, 7);
  const auto offsets = [&] {
    std::vector<double> out;
    for (const auto& e : robot.sensor_zd_vnc) out.push_back(e ? e->sensor_offset : 0.0);
    return out;
  };
  const auto homes = offsets();
  // The encoders moved since: a set home that read them would store other offsets.
  for (const auto& name : segment_.sim->names()) {
    if (name.starts_with("encoder")) {
      segment_.sim->set_position(name, segment_.sim->state(name).position + 0.2);
    }
  }
  segment_.sim->set_faults("encoder3", {.silent = true});
  segment_.sim->set_faults("encoder7", {.silent = true});
  const std::string named = "no reading from 2 encoders: " + robot.sensor_zd_vnc[3]->ip + ", " +
                            robot.sensor_zd_vnc[7]->ip + "; no offset stored";

  const std::string why =
      server_->control_system().robot_control_run_oneshot(TaskCommand::TASK_SET_HOME);
  EXPECT_EQ(why, named);

  start_ticking();
  EXPECT_EQ(error("/control/set_home"),
            "Failed service call on '" + ns_ + "/control/set_home': set home failed: " + named);
  EXPECT_EQ(read_file(), stored);
  EXPECT_EQ(offsets(), homes);
}

// A reboot leaves the actuators disabled in their start-up mode; the next servo on must
// enable them and tell them their drive mode again.
TEST_F(ServerRig, ServoOnAfterARebootEnablesTheRestartedActuators) {
  calibrate();
  start_ticking();
  wait_ticks(20);
  const std::size_t n = simulated_actuators();
  ASSERT_GT(n, 0u);
  ASSERT_EQ(ok("/control/enable", Value("ON")).as_str(), "OK");
  ASSERT_TRUE(eventually([&] { return enabled_actuators() == n; })) << enabled_actuators();
  const auto mode = segment_.sim->state("joint0").mode;
  EXPECT_EQ(actuators_in_mode(mode), n);
  ASSERT_NE(mode, velmora_devices::ControlMode::POSITION);  // else a restart would not show

  EXPECT_EQ(ok("/control/reboot").find("status")->as_str(), "OK");
  EXPECT_EQ(enabled_actuators(), 0u);
  EXPECT_EQ(actuators_in_mode(velmora_devices::ControlMode::POSITION), n);

  ASSERT_EQ(ok("/control/enable", Value("ON")).as_str(), "OK");
  EXPECT_TRUE(eventually([&] { return enabled_actuators() == n; })) << enabled_actuators();
  EXPECT_TRUE(eventually([&] { return actuators_in_mode(mode) == n; })) << actuators_in_mode(mode);
}

// The posture a servo on holds, read while every device's replies come a few milliseconds late
// (a loaded host), before the loop runs (a program started with --servo-on) and beside it: a
// reply later than the round's wait is a reading all the same. Only replies in time counting,
// every read of the second failed at 2 and at 8 ms, and so did the servo on of a program
// started with --servo-on (`make run`) on a loaded machine.
TEST_F(ServerRig, ThePostureReadTakesRepliesLaterThanTheTickWaits) {
  calibrate();
  for (const bool ticking : {false, true}) {
    if (ticking) start_ticking();
    for (const double delay : {0.002, 0.008}) {
      SCOPED_TRACE(testing::Message() << "delay " << delay << (ticking ? ", ticking" : ""));
      for (const auto& name : segment_.sim->names()) {
        if (name.starts_with("joint")) segment_.sim->set_faults(name, {.reply_delay_s = delay});
      }
      EXPECT_EQ(server_->measured_posture_deg().size(), 32u);
    }
  }
}

// A reply to a request from before the call, sent before the joint moved, is no posture of the
// call's, whether it waits in the socket when the read begins (before the loop runs) or comes in
// the wait of the round after its own (every reply 3 ms late beside the loop's 2.5 ms ticks).
// Taken, the shoulder dropped 17° was held where it had been, and its arm pulled back up as the
// servos came on: left behind by a drain that read one batch of the socket, the stale replies
// passed for the new round's, and a reply late for its round passes for the next one's.
TEST_F(ServerRig, ThePostureIsNotAReplyToARequestFromBeforeTheCall) {
  calibrate();
  const std::string device = "joint18";
  const double direction = velmora_qvx::robot::qv1::qv1_joint_table()[18].direction;
  for (const auto& name : segment_.sim->names()) {
    if (name.starts_with("joint")) segment_.sim->set_faults(name, {.reply_delay_s = 0.003});
  }
  for (int i = 0; i < 20; ++i) server_->update_states();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the last ticks' replies are in
  double expected = measured_positions()[18] * 180.0 / M_PI;
  const auto drop_and_read = [&](double by) {
    segment_.sim->set_position(device, segment_.sim->state(device).position + direction * by);
    expected += by;
    const auto posture = server_->measured_posture_deg();
    ASSERT_EQ(posture.size(), 32u);
    EXPECT_NEAR(posture[18], expected, 0.5);
  };
  drop_and_read(17.0);
  start_ticking();
  wait_ticks(40);
  for (int i = 0; i < 6; ++i) drop_and_read(i % 2 == 0 ? -17.0 : 17.0);
}

// The longest the loop went without a tick while `during` ran and a second passed (ms). Only
// stretches the watching thread saw whole count, polled at most 5 ms apart: a host that holds the
// watcher back says nothing of the loop.
double longest_tick_gap_ms(RobotServer& server, const std::function<void()>& during) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::seconds(1);
  during();
  auto last_tick = Clock::now(), last_poll = last_tick;
  auto ticks = server.ticks();
  bool seen_whole = true;  // every poll since the last tick came within 5 ms of the one before
  double longest = 0.0;
  while (Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const auto now = Clock::now();
    seen_whole = seen_whole && now - last_poll < std::chrono::milliseconds(5);
    last_poll = now;
    const auto n = server.ticks();
    if (n == ticks) continue;
    if (seen_whole) {
      longest =
          std::max(longest, std::chrono::duration<double, std::milli>(now - last_tick).count());
    }
    ticks = n;
    last_tick = now;
    seen_whole = true;
  }
  return longest;
}

// "ON" while one joint device has just stopped answering, the loop ticking at 400 Hz: the
// posture read finds no tick that reads every device and says so, and the loop keeps its period
// meanwhile. Read under the tick lock, waiting 50 ms for each reply, it held the loop back 50 ms
// at a time (the loop ran 287 and 306 ticks in that second). What is judged is that hold, the
// longest the loop went without a tick, against half of it: a count of the second's ticks
// measured a loaded host as much as the fault (a 2-core sanitizer build beside other tests ran
// 345 to 388 of 400). A burst of load can still hold the loop back once, so the whole is tried
// again, up to three times; only a tick held back by the read misses every time (the tick's rate
// and its jitter are bench_server_loop's figures).
TEST_F(ServerRig, AServoOnWhoseDeviceDoesNotAnswerHoldsNoTickBack) {
  const std::string name = "joint5";
  const std::string ip = ticking_calibrated(name);
  auto& robot = server_->robot_interface();
  constexpr double kHeldBackMs = 25.0;
  double gap = 0.0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // The servos on, then the device falls silent just before the second "ON".
    segment_.sim->set_faults(name, {});
    ASSERT_TRUE(eventually([&] { return robot.silent_actuators().empty(); }));
    ASSERT_EQ(ok("/control/enable", Value("ON")).as_str(), "OK");
    segment_.sim->set_faults(name, {.silent = true});
    wait_ticks(8);

    std::string refused;
    std::thread on;
    gap = longest_tick_gap_ms(*server_, [&] {
      on = std::thread([&] { refused = error("/control/enable", Value("ON")); });
    });
    on.join();
    EXPECT_TRUE(refused.starts_with("Failed to enable: the joint positions could not be read"))
        << refused;
    EXPECT_NE(refused.find("devices do not answer: " + ip), std::string::npos) << refused;
    EXPECT_EQ(robot.actuator_group->reply_timeout_s, 0.001);
    if (gap < kHeldBackMs) break;
  }
  EXPECT_LT(gap, kHeldBackMs) << "ms without a tick during \"ON\"";
}

// One device's replies held back 400 ms: each still answers a request, but one that old. The
// device is silent from then on, "ON" is refused naming it, until its replies come in time again.
TEST_F(ServerRig, ADeviceWhoseRepliesComeLateStaysSilent) {
  const std::string name = "joint5";
  const std::string ip = ticking_calibrated(name);
  auto& robot = server_->robot_interface();
  LogCapture log("INFO");
  segment_.sim->set_faults(name, {.reply_delay_s = 0.4});
  ASSERT_TRUE(eventually([&] { return robot.silent_actuators() == std::vector<std::string>{ip}; }));
  // Its late replies have been coming for a second.
  wait_ticks(600);
  EXPECT_EQ(robot.silent_actuators(), std::vector<std::string>{ip});
  EXPECT_EQ(log.count(ip + " answers again"), 0u) << log.text();
  const std::string refused = error("/control/enable", Value("ON"));
  EXPECT_TRUE(refused.starts_with("Failed to enable: ")) << refused;
  EXPECT_NE(refused.find("devices do not answer: " + ip), std::string::npos) << refused;
  EXPECT_EQ(enabled_actuators(), 0u);

  segment_.sim->set_faults(name, {});
  ASSERT_TRUE(eventually([&] { return robot.silent_actuators().empty(); }));
  // Said by the tick that found it answering, just after that tick let other threads see it.
  ASSERT_TRUE(eventually([&] { return log.count(ip + " answers again") > 0; })) << log.text();
  EXPECT_EQ(log.count(ip + " answers again"), 1u) << log.text();
  EXPECT_EQ(ok("/control/enable", Value("ON")).as_str(), "OK");
}

// A server that comes up on actuators a killed program left enabled switches them off, confirmed,
// before its first tick, and says so once.
class ServerOnEnabledActuators : public ServerRig {
 protected:
  void devices_up() override {
    for (const auto& name : segment_.sim->names()) {
      if (name.starts_with("joint")) {
        link_->send_fast(segment_.sim->profile(name).ip, velmora_core::ZDFastIdentifier::ENABLE);
      }
    }
    link_->flush();
    ASSERT_TRUE(eventually([&] { return enabled_actuators() == simulated_actuators(); }));
    log_.emplace("WARNING");
  }
  std::optional<LogCapture> log_;
};

TEST_F(ServerOnEnabledActuators, SwitchesThemOffBeforeTheFirstTick) {
  EXPECT_EQ(server_->ticks(), 0u);
  EXPECT_EQ(enabled_actuators(), 0u);
  EXPECT_EQ(log_->count("actuators are enabled at start"), 1u) << log_->text();
  EXPECT_EQ(log_->count(fmt::format("{} actuators are enabled at start", simulated_actuators())),
            1u)
      << log_->text();
  start_ticking();
  wait_ticks(40);
  EXPECT_EQ(enabled_actuators(), 0u);
  EXPECT_EQ(log_->count("actuators are enabled at start"), 1u);
}

TEST_F(ServerRig, KinematicsServices) {
  const Value links = ok("/tf/list");
  ASSERT_TRUE(links.is_array());
  EXPECT_GT(links.as_array().size(), 10u);
  const Value pose = ok("/tf/base_link/left_end_effector_link");
  ASSERT_TRUE(pose.is_ndarray());
  EXPECT_EQ(pose.as_ndarray().shape(), (std::vector<std::size_t>{4, 4}));
  const Value inverse = ok("/tf/left_end_effector_link/base_link");
  const Eigen::Matrix4d product = pose.to_matrix() * inverse.to_matrix();
  EXPECT_TRUE(product.isIdentity(1e-9));
  EXPECT_EQ(ok("/tf/left_end_effector_link").as_ndarray().shape(),
            (std::vector<std::size_t>{4, 4}));
  EXPECT_EQ(error("/tf"), "INVALID QUERY: []");

  const Value fk = ok("/forward_kinematics",
                      Value(Value::Map{{"chain_names", Value::Array{"left_arm", "right_arm"}}}));
  ASSERT_EQ(fk.as_array().size(), 2u);
  EXPECT_TRUE(fk.as_array()[0].to_matrix().isApprox(pose.to_matrix(), 1e-9));

  // Inverse kinematics towards the present pose: a 32-value solution, nothing commanded.
  const Eigen::Matrix4d m = fk.as_array()[0].to_matrix();
  const Value ik = ok("/inverse_kinematics",
                      Value(Value::Map{{"chain_names", Value::Array{"left_arm"}},
                                       {"targets", Value::Array{Value(NdArray::from_matrix(m))}},
                                       {"convergence_threshold", 1e-3}}));
  EXPECT_EQ(ik.as_ndarray().size(), 32u);
  EXPECT_EQ(server_->control_commands_copy().position, std::vector<double>(32, 0.0));
}

// An inverse-kinematics target the solver fails on is refused and not kept: a later request
// that keeps the chain's target (nil) solves towards the target before it. Kept, it failed every
// such request of every client until a usable target came.
TEST_F(ServerRig, ARefusedInverseKinematicsTargetIsNotKept) {
  const Eigen::Matrix4d here = ok("/tf/base_link/left_end_effector_link").to_matrix();
  const auto solve = [&](const Value& target) {
    return get("/inverse_kinematics", Value(Value::Map{{"chain_names", Value::Array{"left_arm"}},
                                                       {"targets", Value::Array{target}},
                                                       {"convergence_threshold", 1e-3}}));
  };
  ASSERT_TRUE(solve(Value(NdArray::from_matrix(here))).at(0).ok);
  for (const double x : {1e300, std::numeric_limits<double>::max()}) {
    SCOPED_TRACE(x);
    Eigen::Matrix4d far = here;
    far(0, 3) = x;
    const auto refused = solve(Value(NdArray::from_matrix(far)));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_FALSE(refused[0].ok);
    EXPECT_THAT(refused[0].payload_text(), ::testing::HasSubstr("has no solution"));
    const auto kept = solve(Value());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(kept[0].ok) << kept[0].payload_text();
  }
}

// Every key that takes an array takes the same numbers as a plain list (a matrix as a list of
// its rows, integers among the numbers), with the same answer or effect; but for the targets of
// inverse kinematics, whose shape tells a 7-value pose from a 4x4 matrix: there a list is
// refused.
TEST_F(ServerRig, ListsAreTakenWhereverArraysAreButAsTargets) {
  const auto list = [](const Eigen::VectorXd& v) {
    Value::Array a;
    for (const double x : v) a.push_back(x == 0.0 ? Value(0) : Value(x));
    return Value(std::move(a));
  };
  const auto rows = [&](const Eigen::Matrix4d& m) {
    Value::Array r;
    for (int i = 0; i < 4; ++i) r.push_back(list(m.row(i).transpose()));
    return Value(std::move(r));
  };
  const auto pose7 = [](const Eigen::Matrix4d& m) {
    const Eigen::Quaterniond quat(Eigen::Matrix3d(m.topLeftCorner<3, 3>()));
    Eigen::VectorXd p(7);
    p << m.topRightCorner<3, 1>(), quat.x(), quat.y(), quat.z(), quat.w();
    return p;
  };
  Eigen::VectorXd q = Eigen::VectorXd::Zero(32);
  for (int i = 18; i < 25; ++i) q[i] = 0.05 * (i - 17);  // the left arm bent a little
  const Eigen::Matrix4d here = ok("/tf/base_link/left_end_effector_link").to_matrix();
  const Eigen::Matrix4d bent = ok("/tf/base_link/left_end_effector_link", Value(q)).to_matrix();
  ASSERT_FALSE(bent.isApprox(here, 1e-6));
  Eigen::VectorXd higher = pose7(here);
  higher[2] += 0.02;

  // Queries: the list form is answered as the array form is.
  using Form = std::function<Value(const Eigen::VectorXd&)>;
  using MatrixForm = std::function<Value(const Eigen::Matrix4d&)>;
  struct Query {
    const char* key;
    std::function<Value(const Form&, const MatrixForm&)> request;
    bool list_refused = false;  // the list form gets this error reply instead
  };
  const Form array = [](const Eigen::VectorXd& v) { return Value(v); };
  const MatrixForm matrix = [](const Eigen::Matrix4d& m) { return Value(NdArray::from_matrix(m)); };
  const Query queries[] = {
      {"/tf/base_link/left_end_effector_link",
       [&](const Form& f, const MatrixForm&) { return f(q); }},
      {"/forward_kinematics",
       [&](const Form& f, const MatrixForm&) {
         return Value(Value::Map{{"chain_names", Value::Array{"left_arm"}}, {"q", f(q)}});
       }},
      {"/inverse_kinematics",
       [&](const Form& f, const MatrixForm&) {
         return Value(Value::Map{{"chain_names", Value::Array{"left_arm"}},
                                 {"targets", Value::Array{f(pose7(bent))}},
                                 {"convergence_threshold", 1e-3}});
       },
       true},
      {"/inverse_kinematics",
       [&](const Form&, const MatrixForm& m) {
         return Value(Value::Map{{"chain_names", Value::Array{"left_arm"}},
                                 {"targets", Value::Array{m(bent)}},
                                 {"convergence_threshold", 1e-3}});
       },
       true},
      {"/control/movej",
       [&](const Form& f, const MatrixForm&) {
         return Value(
             Value::Map{{"sides", Value::Array{"left"}},
                        {"positions", Value::Array{f(q.segment(18, 7))}},
                        {"max_velocity", Value::Array{f(Eigen::VectorXd::Constant(7, 2.0))}}});
       }},
      {"/control/movel",
       [&](const Form& f, const MatrixForm&) {
         return Value(Value::Map{{"sides", Value::Array{"left"}},
                                 {"start_poses", Value::Array{f(pose7(here))}},
                                 {"end_poses", Value::Array{f(higher)}},
                                 {"dt", 0.01}});
       }},
  };
  for (const auto& c : queries) {
    const auto as_list = get(c.key, c.request(list, rows));
    const auto as_array = get(c.key, c.request(array, matrix));
    ASSERT_EQ(as_list.size(), 1u) << c.key;
    ASSERT_EQ(as_array.size(), 1u) << c.key;
    EXPECT_TRUE(as_array[0].ok) << c.key << ": " << as_array[0].payload_text();
    if (c.list_refused) {
      EXPECT_FALSE(as_list[0].ok) << c.key;
      EXPECT_EQ(as_list[0].payload_text(),
                "Failed to get inverse kinematics: 'list' object has no attribute 'shape' (a "
                "target is a numeric array of shape (7,) or (4, 4))");
      continue;
    }
    EXPECT_TRUE(as_list[0].ok) << c.key << ": " << as_list[0].payload_text();
    EXPECT_EQ(as_list[0].payload, as_array[0].payload) << c.key;
  }
  // The chains ahead of a refused target take theirs, as ahead of a target of the wrong shape:
  // a null target then solves towards it.
  const Eigen::Matrix4d halfway =
      ok("/tf/base_link/left_end_effector_link", Value(Eigen::VectorXd(q / 2))).to_matrix();
  ASSERT_FALSE(halfway.isApprox(bent, 2e-2));
  EXPECT_EQ(
      error("/inverse_kinematics",
            Value(Value::Map{{"chain_names", Value::Array{"left_arm", "right_arm"}},
                             {"targets", Value::Array{Value(pose7(halfway)), list(pose7(here))}},
                             {"convergence_threshold", 1e-3}})),
      "Failed to get inverse kinematics: 'list' object has no attribute 'shape' (a target "
      "is a numeric array of shape (7,) or (4, 4))");
  const Value towards_halfway =
      ok("/inverse_kinematics", Value(Value::Map{{"chain_names", Value::Array{"left_arm"}},
                                                 {"targets", Value::Array{Value()}},
                                                 {"convergence_threshold", 1e-3}}));
  const Value fk_solved =
      ok("/forward_kinematics",
         Value(Value::Map{{"chain_names", Value::Array{"left_arm"}}, {"q", towards_halfway}}));
  EXPECT_TRUE(fk_solved.as_array()[0].to_matrix().isApprox(halfway, 5e-3))
      << fk_solved.as_array()[0].to_matrix() << "\n"
      << halfway;

  // Settings: a list is stored as the array would be.
  Eigen::VectorXd kp = Eigen::VectorXd::LinSpaced(32, 1.0, 32.0);
  const Value gains = ok("/control/gains", Value(Value::Map{{"pd_control_kp", list(kp)}}));
  EXPECT_EQ(gains.find("pd_control_kp")->to_vector(), kp);
  Value::Array modes(32, Value(static_cast<int>(ControlMode::POSITION)));
  EXPECT_EQ(ok("/control/modes", Value(modes)).as_array(), modes);

  // Commands: a list is stored, or drives the impedance mode, as the array would.
  put("/control/impedance", pack(Value(Value::Map{{"position", list(q)}})));
  EXPECT_TRUE(eventually([&] { return server_->impedance_controller().enabled(); }));
  put("/control/joints/position", pack(list(q)));
  EXPECT_TRUE(eventually([&] { return server_->control_commands_copy().position[21] != 0.0; }));
  const auto record = server_->control_commands_copy();
  for (int i = 0; i < 32; ++i) EXPECT_NEAR(record.position[i], q[i] * 180.0 / M_PI, 1e-9) << i;
}

TEST_F(ServerRig, MovejPlansFromTheMeasuredStateAndMovesNothing) {
  const Value reply = ok("/control/movej",
                         Value(Value::Map{{"sides", Value::Array{"right", "left"}},
                                          {"positions", Value::Array{vec(7, 0.1), vec(7, -0.1)}}}));
  ASSERT_EQ(reply.as_array().size(), 2u);
  const auto& right = reply.as_array()[0].as_array();
  ASSERT_FALSE(right.empty());
  const auto& last = right.back().as_array();
  EXPECT_TRUE(last[0].to_vector().isApprox(Eigen::VectorXd::Constant(7, 0.1), 1e-6));
  EXPECT_TRUE(last[1].to_vector().isZero(1e-6));
  EXPECT_EQ(server_->control_commands_copy().position, std::vector<double>(32, 0.0));
}

// A move that ends at speed stays on the 5 ms grid: its last sample is the first step at or past
// the move's end, where every joint has passed its target at its end velocity by the same time
// (under one step), and the sample before it lies short of the targets.
TEST_F(ServerRig, AMovejEndingAtSpeedEndsOnTheGridJustPastItsTarget) {
  Eigen::VectorXd target(7), end_velocity(7);
  target << 0.3, -0.2, 0.25, 0.4, -0.1, 0.2, 0.05;
  end_velocity << -1.0, 0.5, -1.0, 0.0, 0.25, -0.5, 0.0;
  const Value reply =
      ok("/control/movej", Value(Value::Map{{"sides", Value::Array{"left"}},
                                            {"positions", Value::Array{target}},
                                            {"velocity", Value::Array{end_velocity}}}));
  const auto& samples = reply.as_array().at(0).as_array();
  ASSERT_GE(samples.size(), 2u);
  const auto position = [&](std::size_t k) { return samples[k].as_array().at(0).to_vector(); };
  const Eigen::VectorXd last = position(samples.size() - 1);
  EXPECT_TRUE(samples.back().as_array().at(1).to_vector().isApprox(end_velocity, 1e-9));
  // Past the target by end velocity times one common time within a step.
  const double past = (last[0] - target[0]) / end_velocity[0];
  EXPECT_GE(past, -1e-12);
  EXPECT_LE(past, 0.005 + 1e-12);
  EXPECT_TRUE(last.isApprox(target + past * end_velocity, 1e-9)) << (last - target).transpose();
  // The sample before: short of the targets, moving towards them.
  const Eigen::VectorXd before = position(samples.size() - 2);
  for (int j = 0; j < 7; ++j) {
    if (end_velocity[j] != 0.0) {
      EXPECT_GT((target[j] - before[j]) * end_velocity[j], 0.0) << j;
    }
  }
}

// A request answered with an error changed nothing: not a gain stored before the bad entry, not
// a limit of the arm planned before the bad side.
TEST_F(ServerRig, RequestsAnsweredWithAnErrorChangeNothing) {
  const auto before = server_->control_commands_copy();
  for (const Value& bad : {Value("abc"), Value(3), Value(Value::Array{"x"})}) {
    const std::string text =
        error("/control/gains",
              Value(Value::Map{{"pd_control_kp", vec(32, 0.5)}, {"pd_control_kd", bad}}));
    EXPECT_TRUE(text.starts_with("Failed to set gains: ")) << text;
    EXPECT_EQ(server_->control_commands_copy().pd_control_kp, before.pd_control_kp) << text;
  }

  // The same plan twice, the second time behind a left side with slow limits and a right side
  // with a NaN: refused, and the left arm's limits are those of before.
  const Value plan =
      Value(Value::Map{{"sides", Value::Array{"left"}}, {"positions", Value::Array{vec(7, 0.2)}}});
  const auto samples = ok("/control/movej", plan).as_array()[0].as_array().size();
  Eigen::VectorXd nan_position = Eigen::VectorXd::Constant(7, 0.1);
  nan_position[3] = std::numeric_limits<double>::quiet_NaN();
  const Value slow = vec(7, 0.01);
  const std::string text =
      error("/control/movej",
            Value(Value::Map{{"sides", Value::Array{"left", "right"}},
                             {"positions", Value::Array{vec(7, 0.2), Value(nan_position)}},
                             {"max_velocity", Value::Array{slow, vec(7, 1.0)}},
                             {"max_acceleration", Value::Array{slow, vec(7, 1.0)}},
                             {"max_jerk", Value::Array{slow, vec(7, 1.0)}}}));
  EXPECT_TRUE(text.starts_with("Failed service call on '")) << text;
  EXPECT_EQ(server_->smoother(Sides::LEFT).max_velocity(), std::vector<double>(7, 5.0));
  EXPECT_EQ(ok("/control/movej", plan).as_array()[0].as_array().size(), samples);
}

// A Cartesian move answered with an error leaves the planner's limits as they were, whether the
// request was refused for a side, a pose, or a plan that could not be made with its limits.
TEST_F(ServerRig, MovelAnsweredWithAnErrorChangesNoLimit) {
  const auto [start, end] = left_arm_line();
  Eigen::VectorXd nan_end = end;
  nan_end[1] = std::numeric_limits<double>::quiet_NaN();
  const auto movel = [&](const char* side, const Eigen::VectorXd& to, Value::Map extra) {
    Value::Map map{{"sides", Value::Array{side}},
                   {"start_poses", Value::Array{start}},
                   {"end_poses", Value::Array{to}}};
    for (auto& entry : extra) map.push_back(std::move(entry));
    return Value(std::move(map));
  };
  const auto points = ok("/control/movel", movel("left", end, {})).as_array().size();
  ASSERT_GT(points, 1u);
  const std::string failure = "Failed service call on '" + ns_ + "/control/movel': ";
  struct Case {
    const char* name;
    Value request;
    std::string error;  // the reply's beginning
  };
  const Case cases[] = {
      {"invalid side", movel("middle", end, {{"max_velocity", 1e-6}}), "Invalid side: middle"},
      {"pose not finite", movel("left", nan_end, {{"max_velocity", 0.01}, {"max_jerk", 0.0}}),
       failure},
      {"plan too long", movel("left", end, {{"max_velocity", 1e-6}, {"max_acceleration", 1.0}}),
       failure + "A plan holds more than"},
  };
  const auto& generator = server_->cartesian_trajectory_generator();
  for (const auto& c : cases) {
    const std::string text = error("/control/movel", c.request);
    EXPECT_TRUE(text.starts_with(c.error)) << c.name << ": " << text;
    EXPECT_EQ(generator.max_velocity, 5.0) << c.name;
    EXPECT_EQ(generator.max_acceleration, 10.0) << c.name;
    EXPECT_EQ(generator.max_jerk, 50.0) << c.name;
    EXPECT_EQ(ok("/control/movel", movel("left", end, {})).as_array().size(), points) << c.name;
  }
}

// Limits up to the largest double, per kind, on both planning services. A plan is answered only
// when it ends at its own target; limits the trajectory generator cannot plan with are refused
// and not kept. Either way the next request without limits plans to its own target (the refused
// jerk limits used to be answered with the previous request's target, and stayed in force).
TEST_F(ServerRig, HugeLimitsArePlannedToTheTargetOrRefusedAndNotKept) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  struct Case {
    std::string service;  // "movej" or "movel"
    std::string limit;    // the request's key
    double value;
    bool planned;  // else refused
  };
  const Case cases[] = {
      {"movej", "max_velocity", 1e20, true},
      {"movej", "max_velocity", 1e300, true},
      {"movej", "max_velocity", kLargest, true},
      {"movej", "max_acceleration", 1e20, true},
      {"movej", "max_acceleration", 1e300, true},
      {"movej", "max_acceleration", kLargest, true},
      {"movej", "max_jerk", 1e20, true},
      {"movej", "max_jerk", 1e300, false},
      {"movej", "max_jerk", kLargest, false},
      {"movel", "max_velocity", 1e20, true},
      {"movel", "max_velocity", 1e300, true},
      {"movel", "max_velocity", kLargest, true},
      {"movel", "max_acceleration", 1e20, true},
      {"movel", "max_acceleration", 1e300, true},
      {"movel", "max_acceleration", kLargest, true},
      {"movel", "max_jerk", 1e20, true},
      {"movel", "max_jerk", 1e300, true},
      {"movel", "max_jerk", kLargest, false},
  };
  const std::vector<std::string> kLimits = {"max_velocity", "max_acceleration", "max_jerk"};
  const std::vector<double> kDefaults = {5.0, 10.0, 50.0};

  // Each service plans to three targets in turn: 0 with the default limits, 1 with the case's
  // limit, 2 without limits.
  struct Service {
    std::function<Value(int target, const std::map<std::string, double>& limits)> request;
    std::function<::testing::AssertionResult(const Value& reply, int target)> ends_at;
    std::function<std::vector<double>()> limits_in_force;
  };
  // movej: the left arm, each joint its own distance, so that the axes are synchronised.
  const auto joints = [](int target) {
    Eigen::VectorXd p(7);
    p << 0.1, -0.2, 0.3, 0.4, -0.1, 0.2, 0.05;
    return Eigen::VectorXd((target == 0 ? -1.0 : target == 1 ? 1.0 : 0.5) * p);
  };
  const Service movej{
      [&](int target, const std::map<std::string, double>& limits) {
        Value::Map map{{"sides", Value::Array{"left"}},
                       {"positions", Value::Array{Value(joints(target))}}};
        for (const auto& [key, value] : limits) map.emplace_back(key, Value::Array{vec(7, value)});
        return Value(std::move(map));
      },
      [&](const Value& reply, int target) {
        const auto& samples = reply.as_array().at(0).as_array();
        if (samples.empty()) return ::testing::AssertionFailure() << "no sample";
        const auto& last = samples.back().as_array();
        const Eigen::VectorXd p = last.at(0).to_vector(), v = last.at(1).to_vector();
        if (!p.isApprox(joints(target), 1e-9) || !v.isZero(1e-9)) {
          return ::testing::AssertionFailure() << samples.size() << " samples ending at "
                                               << p.transpose() << ", velocity " << v.transpose();
        }
        return ::testing::AssertionSuccess();
      },
      [&] {
        const auto& sm = server_->smoother(Sides::LEFT);
        std::vector<double> in_force;
        for (const auto* l : {&sm.max_velocity(), &sm.max_acceleration(), &sm.max_jerk()}) {
          EXPECT_EQ(*l, std::vector<double>(7, l->at(0)));
          in_force.push_back(l->at(0));
        }
        return in_force;
      }};
  // movel: lines of 2 cm from the left hand's pose at the zero posture, along x, y and z.
  const Eigen::VectorXd start = left_arm_line().first;
  const auto line_end = [&](int target) {
    Eigen::VectorXd end = start;
    end[target] += 0.02;
    return end;
  };
  const Service movel{
      [&](int target, const std::map<std::string, double>& limits) {
        Value::Map map{{"sides", Value::Array{"left"}},
                       {"start_poses", Value::Array{start}},
                       {"end_poses", Value::Array{line_end(target)}}};
        for (const auto& [key, value] : limits) map.emplace_back(key, value);
        return Value(std::move(map));
      },
      [&](const Value& path, int target) {
        if (path.as_array().empty()) return ::testing::AssertionFailure() << "no joint vector";
        const Value fk =
            ok("/forward_kinematics", Value(Value::Map{{"chain_names", Value::Array{"left_arm"}},
                                                       {"q", path.as_array().back()}}));
        const Eigen::Vector3d hand = fk.as_array().at(0).to_matrix().topRightCorner<3, 1>();
        const double off = (hand - line_end(target).head<3>()).norm();
        if (off > 1e-3) {
          return ::testing::AssertionFailure()
                 << path.as_array().size() << " joint vectors, the hand " << off << " m off";
        }
        return ::testing::AssertionSuccess();
      },
      [&] {
        const auto& g = server_->cartesian_trajectory_generator();
        return std::vector<double>{g.max_velocity, g.max_acceleration, g.max_jerk};
      }};

  std::map<std::string, double> defaults;
  for (std::size_t k = 0; k < kLimits.size(); ++k) defaults[kLimits[k]] = kDefaults[k];
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.service, c.limit, c.value));
    const Service& service = c.service == "movej" ? movej : movel;
    const std::string key = "/control/" + c.service;
    // The defaults again, and a plan to another target, where a step that is not of the next
    // plan would end.
    ASSERT_TRUE(service.ends_at(ok(key, service.request(0, defaults)), 0));

    const auto replies = get(key, service.request(1, {{c.limit, c.value}}));
    ASSERT_EQ(replies.size(), 1u);
    std::vector<double> in_force = kDefaults;
    if (c.planned) {
      EXPECT_TRUE(replies[0].ok) << replies[0].payload_text();
      if (replies[0].ok) {
        EXPECT_TRUE(service.ends_at(msgpack_numpy::unpack(replies[0].payload), 1));
      }
      in_force[std::find(kLimits.begin(), kLimits.end(), c.limit) - kLimits.begin()] = c.value;
    } else {
      EXPECT_FALSE(replies[0].ok)
          << "answered with a plan: "
          << service.ends_at(msgpack_numpy::unpack(replies[0].payload), 1).message();
      if (!replies[0].ok) {
        EXPECT_THAT(replies[0].payload_text(),
                    ::testing::StartsWith("Failed service call on '" + ns_ + key +
                                          "': the trajectory generator cannot plan "));
      }
    }
    EXPECT_EQ(service.limits_in_force(), in_force);
    EXPECT_TRUE(service.ends_at(ok(key, service.request(2, {})), 2))
        << "the next request without limits";
  }
}

// Ordinary trapezoid limits (a jerk limit of 0) on a 10 cm line: planned to the line's end and
// kept for the next line. The limits' own probe, a line of 1 mm, refused them: its trapezoid ran
// past the end of its deceleration, out of [0, 1].
TEST_F(ServerRig, OrdinaryTrapezoidLimitsArePlannedAndKept) {
  const Eigen::VectorXd start = left_arm_line().first;
  Eigen::VectorXd end = start;
  end[0] += 0.1;
  const struct {
    double max_velocity, max_acceleration, dt;
  } cases[] = {{0.05, 10.0, 0.02}, {0.2, 150.0, 0.005}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} m/s, {} m/s2, dt {} s", c.max_velocity, c.max_acceleration, c.dt));
    const Value path =
        ok("/control/movel", Value(Value::Map{{"sides", Value::Array{"left"}},
                                              {"start_poses", Value::Array{start}},
                                              {"end_poses", Value::Array{end}},
                                              {"max_jerk", 0.0},
                                              {"max_velocity", c.max_velocity},
                                              {"max_acceleration", c.max_acceleration},
                                              {"dt", c.dt}}));
    ASSERT_FALSE(path.as_array().empty());
    const Value fk =
        ok("/forward_kinematics", Value(Value::Map{{"chain_names", Value::Array{"left_arm"}},
                                                   {"q", path.as_array().back()}}));
    const Eigen::Vector3d hand = fk.as_array().at(0).to_matrix().topRightCorner<3, 1>();
    EXPECT_LT((hand - end.head<3>()).norm(), 1e-3);
    const auto& g = server_->cartesian_trajectory_generator();
    EXPECT_EQ((std::vector<double>{g.max_velocity, g.max_acceleration, g.max_jerk}),
              (std::vector<double>{c.max_velocity, c.max_acceleration, 0.0}));
  }
}

// Limits are judged on motions of their own, not only on the request's: a jerk limit of 1e200
// breaks every plan that synchronises seven joints over different distances, yet a move to where
// the arm already is (or a line whose ends coincide) plans with it. Taken on such a request, it
// would fail every later default request of that arm.
TEST_F(ServerRig, LimitsThatBreakLaterPlansAreRefusedWhateverTheRequestsOwnMotion) {
  const auto movej_left = [&](const Eigen::VectorXd& p, std::optional<double> jerk) {
    Value::Map map{{"sides", Value::Array{"left"}}, {"positions", Value::Array{Value(p)}}};
    if (jerk) map.emplace_back("max_jerk", Value::Array{vec(7, *jerk)});
    return get("/control/movej", Value(std::move(map)));
  };
  const std::vector<double> measured = measured_positions();
  Eigen::VectorXd here(7);
  for (int i = 0; i < 7; ++i) here[i] = measured.at(18 + static_cast<std::size_t>(i));
  const auto& sm = server_->smoother(Sides::LEFT);

  auto replies = movej_left(here, 1e200);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].ok) << "a move to the present posture took a jerk limit of 1e200";
  EXPECT_THAT(replies[0].payload_text(),
              ::testing::HasSubstr("the trajectory generator cannot plan with these limits ("));
  EXPECT_EQ(sm.max_jerk(), std::vector<double>(7, 50.0));

  Eigen::VectorXd target(7);
  target << 0.1, -0.2, 0.3, 0.4, -0.1, 0.2, 0.05;
  replies = movej_left(target, std::nullopt);
  ASSERT_EQ(replies.size(), 1u);
  ASSERT_TRUE(replies[0].ok) << replies[0].payload_text();
  const auto samples = msgpack_numpy::unpack(replies[0].payload).as_array().at(0).as_array();
  ASSERT_FALSE(samples.empty());
  EXPECT_TRUE(samples.back().as_array().at(0).to_vector().isApprox(target, 1e-9));

  // The straight-line planner: a line whose ends coincide plans nothing with any limit, its
  // jerk-limited plan or its trapezoid (a jerk limit of 0). A jerk limit of the largest double
  // breaks every jerk-limited line, and a speed limit of 1e300 every trapezoid (its ramps to that
  // speed are no numbers): both are refused. The trapezoid plans every line with an acceleration
  // limit of 1e300, so that is taken, and the next line plans to its end with it.
  const auto [start, end] = left_arm_line();
  const auto line = [&](const Eigen::VectorXd& to, const std::map<std::string, double>& limits) {
    Value::Map map{{"sides", Value::Array{"left"}},
                   {"start_poses", Value::Array{start}},
                   {"end_poses", Value::Array{to}}};
    for (const auto& [key, value] : limits) map.emplace_back(key, value);
    return Value(std::move(map));
  };
  const auto limits_in_force = [&] {
    const auto& g = server_->cartesian_trajectory_generator();
    return std::vector<double>{g.max_velocity, g.max_acceleration, g.max_jerk};
  };
  const struct {
    std::map<std::string, double> limits;
    bool refused;
    std::vector<double> in_force;  // afterwards
  } line_cases[] = {
      {{{"max_jerk", std::numeric_limits<double>::max()}}, true, {5.0, 10.0, 50.0}},
      {{{"max_jerk", 0.0}, {"max_acceleration", 1e300}}, false, {5.0, 1e300, 0.0}},
      {{{"max_jerk", 0.0}, {"max_velocity", 1e300}}, true, {5.0, 10.0, 50.0}},
  };
  for (const auto& c : line_cases) {
    std::string names;
    for (const auto& [key, value] : c.limits) names += fmt::format("{}={} ", key, value);
    SCOPED_TRACE(names);
    ok("/control/movel", line(end, {{"max_velocity", 5.0},
                                    {"max_acceleration", 10.0},
                                    {"max_jerk", 50.0}}));  // the defaults again
    if (c.refused) {
      EXPECT_THAT(error("/control/movel", line(start, c.limits)),
                  ::testing::HasSubstr("cannot plan with these limits ("));
    } else {
      EXPECT_FALSE(ok("/control/movel", line(start, c.limits)).as_array().empty());
    }
    EXPECT_EQ(limits_in_force(), c.in_force);
    const Value path = ok("/control/movel", line(end, {}));
    ASSERT_FALSE(path.as_array().empty());
    const Value fk =
        ok("/forward_kinematics", Value(Value::Map{{"chain_names", Value::Array{"left_arm"}},
                                                   {"q", path.as_array().back()}}));
    EXPECT_LT((fk.as_array().at(0).to_matrix().topRightCorner<3, 1>() - end.head<3>()).norm(),
              1e-3);
  }
}

// A line whose plan holds no pose still ends at its own end pose: with no target of its own, the
// arm's task kept the target an earlier request left on it, and the path went there.
TEST_F(ServerRig, AMovelWhosePlanHoldsNoPoseEndsAtItsEndPose) {
  const auto [start, end] = left_arm_line();
  const auto hand_at_path_end = [&](const Value& path) {
    const Value fk =
        ok("/forward_kinematics", Value(Value::Map{{"chain_names", Value::Array{"left_arm"}},
                                                   {"q", path.as_array().back()}}));
    return Eigen::Vector3d(fk.as_array().at(0).to_matrix().topRightCorner<3, 1>());
  };
  struct Case {
    const char* name;
    Eigen::Vector3d shift;                 // of this request's end from the hand's pose
    std::map<std::string, double> limits;  // with which the plan holds no pose
  };
  const Case cases[] = {
      // The whole 2-cm move fits in one step.
      {"fast line",
       {0.0, 0.02, 0.0},
       {{"max_velocity", 1e7}, {"max_acceleration", 1e7}, {"max_jerk", 1e7}}},
      // The ends coincide: hold the hand there.
      {"ends at one place", {0.0, 0.0, 0.0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A first request leaves its end (2 cm along x) as the arm task's target.
    const Value first = ok("/control/movel", Value(Value::Map{{"sides", Value::Array{"left"}},
                                                              {"start_poses", Value::Array{start}},
                                                              {"end_poses", Value::Array{end}}}));
    ASSERT_FALSE(first.as_array().empty());
    Eigen::VectorXd to = start;
    to.head<3>() += c.shift;
    Value::Map map{{"sides", Value::Array{"left"}},
                   {"start_poses", Value::Array{start}},
                   {"end_poses", Value::Array{to}}};
    for (const auto& [key, value] : c.limits) map.emplace_back(key, value);
    const Value path = ok("/control/movel", Value(std::move(map)));
    ASSERT_FALSE(path.as_array().empty());
    EXPECT_LT((hand_at_path_end(path) - to.head<3>()).norm(), 1e-3)
        << "the path ends " << (hand_at_path_end(path) - end.head<3>()).norm()
        << " m from the earlier request's end";
  }
}

// A side whose two positions coincide is held where it is when its orientations agree (the same
// quaternion, its negation, a multiple of it); turned, it is refused: no line paces the turn,
// and the solver turned the hand at its own pace (a quarter turn in 30 steps of 5 ms, the arm's
// joints 0.04 rad a step). A request refused for one side plans neither.
TEST_F(ServerRig, AMovelOfAPureRotationIsRefusedAndOneOfEqualPosesHolds) {
  const auto [start, end] = left_arm_line();
  const auto turned = [&](double angle) {
    const Eigen::Quaterniond q(start[6], start[3], start[4], start[5]);
    const Eigen::Quaterniond r =
        q * Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()));
    Eigen::VectorXd pose = start;
    pose.tail<4>() << r.x(), r.y(), r.z(), r.w();
    return pose;
  };
  Eigen::VectorXd negated = start, scaled = start, nudged_turn = turned(M_PI / 2);
  negated.tail<4>() *= -1.0;
  scaled.tail<4>() *= 3.0;
  nudged_turn[0] += 1e-10;
  const auto& generator = server_->cartesian_trajectory_generator();
  const struct {
    const char* name;
    Eigen::VectorXd end;
    bool held;  // else refused
  } cases[] = {{"equal poses", start, true},
               {"negated quaternion", negated, true},
               {"scaled quaternion", scaled, true},
               {"quarter turn", turned(M_PI / 2), false},
               {"milliradian", turned(1e-3), false},
               {"quarter turn a tenth of a nanometre along", nudged_turn, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Value request = Value(Value::Map{{"sides", Value::Array{"left"}},
                                           {"start_poses", Value::Array{start}},
                                           {"end_poses", Value::Array{c.end}},
                                           {"max_velocity", 0.3}});
    if (c.held) {
      const Value path = ok("/control/movel", request);
      ASSERT_FALSE(path.as_array().empty());
      const Value fk =
          ok("/forward_kinematics", Value(Value::Map{{"chain_names", Value::Array{"left_arm"}},
                                                     {"q", path.as_array().back()}}));
      EXPECT_LT((fk.as_array().at(0).to_matrix().topRightCorner<3, 1>() - start.head<3>()).norm(),
                1e-3);
      EXPECT_EQ(generator.max_velocity, 0.3);
    } else {
      EXPECT_THAT(error("/control/movel", request),
                  ::testing::StartsWith("Failed service call on '" + ns_ +
                                        "/control/movel': a pure rotation is not planned: the "
                                        "start and end positions of left_arm coincide"));
      EXPECT_EQ(generator.max_velocity, 5.0);
    }
    ok("/control/movel", Value(Value::Map{{"sides", Value::Array{"left"}},
                                          {"start_poses", Value::Array{start}},
                                          {"end_poses", Value::Array{end}},
                                          {"max_velocity", 5.0}}));
  }
  // With a line on the other arm: the whole request is refused.
  const Value both = Value(Value::Map{{"sides", Value::Array{"right", "left"}},
                                      {"start_poses", Value::Array{start, start}},
                                      {"end_poses", Value::Array{end, turned(M_PI / 2)}}});
  EXPECT_THAT(error("/control/movel", both),
              ::testing::HasSubstr("a pure rotation is not planned"));
}

TEST_F(ServerRig, MovelRepliesAJointPath) {
  const auto [start, end] = left_arm_line();
  const Value path = ok("/control/movel", Value(Value::Map{{"sides", Value::Array{"left"}},
                                                           {"start_poses", Value::Array{start}},
                                                           {"end_poses", Value::Array{end}},
                                                           {"max_velocity", 0.2}}));
  ASSERT_TRUE(path.is_array());
  ASSERT_FALSE(path.as_array().empty());
  EXPECT_EQ(path.as_array()[0].as_ndarray().size(), 32u);
  EXPECT_DOUBLE_EQ(server_->cartesian_trajectory_generator().max_velocity, 0.2);
}

// A slow service (the reboot's wait) holds neither the other keys nor the tick.
TEST_F(ServerRig, SlowServiceStallsNothing) {
  start_ticking();
  wait_ticks(10);
  std::vector<zn::Reply> held;
  std::thread slow([&] { held = get("/control/reboot", {}, std::chrono::milliseconds(8000)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  ok("/control/gains");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));
  const auto ticks = server_->ticks();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_GT(server_->ticks(), ticks + 10);
  slow.join();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_TRUE(held[0].ok);
}

TEST_F(ServerRig, IkMoveIsReleasedOnClose) {
  start_ticking();
  wait_ticks(10);
  const Value fk =
      ok("/forward_kinematics", Value(Value::Map{{"chain_names", Value::Array{"left_arm"}}}));
  Eigen::Matrix4d m = fk.as_array()[0].to_matrix();
  m(0, 3) += 0.05;
  std::vector<zn::Reply> replies;
  std::thread mover([&] {
    replies = get("/inverse_kinematics",
                  Value(Value::Map{{"chain_names", Value::Array{"left_arm"}},
                                   {"targets", Value::Array{Value(NdArray::from_matrix(m))}},
                                   {"convergence_threshold", 1e-12},
                                   {"dt", 0.05},
                                   {"velocity_scaling_factor", 0.1},
                                   {"move", true}}),
                  std::chrono::milliseconds(20000));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const auto t0 = std::chrono::steady_clock::now();
  stop_ticking();
  mover.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
  // The solution went out before the motion, the error when the motion was cut short.
  ASSERT_EQ(replies.size(), 2u);
  const auto& error_reply = replies[0].ok ? replies[1] : replies[0];
  const auto& sample = replies[0].ok ? replies[0] : replies[1];
  EXPECT_TRUE(sample.ok);
  EXPECT_EQ(msgpack_numpy::unpack(sample.payload).as_ndarray().size(), 32u);
  EXPECT_FALSE(error_reply.ok);
  EXPECT_EQ(error_reply.payload_text(), "Failed to get inverse kinematics: Server is closing.");
}

// One server per robot family, each on its family's simulated devices, from the shipped
// configuration plus the kinematic model's section.
struct FamilyCase {
  const char* name;
  const char* config_file;  // under config/
  const char* model;        // robot_config.robot_name: the robot description
  const std::vector<std::string>* joint_names;
  const char* robot_name;  // what "/robot/info" says
  std::size_t shoulder;    // a shoulder pitch joint, moved by the position command
  bool impedance_mode;     // the upper-body impedance mode is built for this layout
};

void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name; }

const FamilyCase kFamilies[] = {
    {"QV1T1", "qv1_t1.yaml", "QV1T1", &velmora_test::kQv1JointNames, "QV1", 18, true},
    {"QV2T1", "qv2_t1.yaml", "QV2T1", &velmora_test::k29JointNames, "QV2", 15, false},
    {"QVMini1T1", "qvmini1_t1.yaml", "QVMini1T1", &velmora_test::k29JointNames, "QVMini1", 15,
     false},
    {"QVTiny1T1", "qvtiny1_t1.yaml", "QVTiny1T1", &velmora_test::k29JointNames, "QVTiny1", 15,
     false},
};

class FamilyServer : public ServerRig, public ::testing::WithParamInterface<FamilyCase> {
 protected:
  std::string configuration(const std::filesystem::path& dir) const override {
    std::ifstream shipped(std::filesystem::path(VELMORA_CONFIG_DIR) / GetParam().config_file);
    std::string text;
    for (std::string line; std::getline(shipped, line);) {
      // Stored offsets in the test's own folder.
      if (line.find("data_path:") != std::string::npos) {
        line = "  data_path: " + (dir / "sensor_offset.json").string();
      }
      text += line + "\n";
    }
    return text + robot_config_yaml(GetParam().model, *GetParam().joint_names);
  }
};

TEST_P(FamilyServer, PublishesEveryTickAnswersInfoAndFollowsAPositionCommand) {
  const auto& c = GetParam();
  const std::size_t n = c.joint_names->size();
  const Value info = ok("/robot/info");
  ASSERT_TRUE(info.is_map());
  EXPECT_EQ(info.find("robot_name")->as_str(), c.robot_name);
  EXPECT_EQ(info.find("number_of_joint")->as_str(), std::to_string(n));
  // 32 control modes whatever the robot; the vectors and the robot's own gains, one per joint.
  const auto record = server_->control_commands_copy();
  EXPECT_EQ(record.control_mode.size(), 32u);
  EXPECT_EQ(record.position.size(), n);
  EXPECT_EQ(record.pd_control_kp.size(), n);
  EXPECT_GT(record.pd_control_kp[c.shoulder], 0.0);
  EXPECT_EQ(server_->states.position.size(), n);

  std::mutex m;
  std::size_t samples = 0;
  std::vector<double> last;
  auto sub = client_->declare_subscriber(ns_ + "/joint/position", [&](const zn::SampleView& s) {
    const Value v = msgpack_numpy::unpack(s.payload);
    std::lock_guard lock(m);
    ++samples;
    const auto& nd = v.as_ndarray();
    last.assign(nd.size(), 0.0);
    for (std::size_t i = 0; i < nd.size(); ++i) last[i] = nd.at(i);
  });
  // Servo on needs a home: the QV1 revisions calibrate from stored offsets, the 29-joint robots
  // carry no encoders and are calibrated from the start.
  if (!server_->robot_interface().home_calibrated()) calibrate();
  start_ticking();
  wait_ticks(40);
  // Counted over a window of ticks: one state sample per tick.
  std::size_t samples_before;
  {
    std::lock_guard lock(m);
    samples_before = samples;
  }
  const auto ticks_before = server_->ticks();
  wait_ticks(200);
  // On a loaded machine the newest ticks' samples are still on their way when the window ends,
  // so the window is let grow (bounded) until the samples reach nine in ten of its ticks: a
  // server that publishes one sample per tick gets there, one that skips ticks never does.
  // Samples are read before ticks, so a sample still in flight counts against the server.
  std::size_t seen = 0;
  std::uint64_t ticks = 0;
  EXPECT_TRUE(velmora_test::eventually([&] {
    {
      std::lock_guard lock(m);
      seen = samples - samples_before;
    }
    ticks = server_->ticks() - ticks_before;
    return ticks >= 200 && seen >= ticks * 9 / 10;
  })) << seen
      << " samples in " << ticks << " ticks";
  {
    std::lock_guard lock(m);
    EXPECT_EQ(last.size(), n);
  }

  // Servos on holding the posture, then the shoulder 0.2 rad further: the joint takes the
  // command as its target (degrees) and its PD loop moves it that way.
  EXPECT_EQ(ok("/control/enable", Value("ON")).as_str(), "OK");
  std::vector<double> command;
  {
    std::lock_guard lock(server_->state_lock);
    command = server_->states.position;
  }
  const double start_deg = command[c.shoulder] * 180.0 / M_PI;
  command[c.shoulder] += 0.2;
  const double target_deg = command[c.shoulder] * 180.0 / M_PI;
  const Eigen::VectorXd command_vector = Eigen::Map<const Eigen::VectorXd>(command.data(), n);
  put("/control/joints/position", pack(Value(command_vector)));
  auto& robot = server_->robot_interface();
  const auto joint_target = [&] {
    std::lock_guard tick(robot.tick_mutex);
    return robot.joints[c.shoulder]->target_position;
  };
  for (int i = 0; i < 100 && std::abs(joint_target() - target_deg) > 1e-9; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NEAR(joint_target(), target_deg, 1e-9);
  double reached = start_deg;
  for (int i = 0; i < 200 && reached - start_deg < 3.0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::lock_guard lock(m);
    reached = last[c.shoulder];
  }
  EXPECT_GT(reached - start_deg, 3.0) << "from " << start_deg << " towards " << target_deg;
  EXPECT_LE(reached, target_deg + 0.5);

  // The upper-body impedance mode: on for the layout it is built for, refused on any other
  // with the modes untouched.
  LogCapture log;
  const auto modes_before = server_->control_commands_copy().control_mode;
  put("/control/impedance", pack(Value(Value::Map{{"position", Value(command_vector)}})));
  for (int i = 0; i < 100; ++i) {
    if (server_->impedance_controller().enabled() || log.count("Impedance command refused") > 0) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(server_->impedance_controller().enabled(), c.impedance_mode);
  if (!c.impedance_mode) {
    EXPECT_EQ(server_->control_commands_copy().control_mode, modes_before);
    EXPECT_TRUE(log.has(velmora_test::LoggerLevel::ERROR,
                        "Impedance command refused: the upper-body impedance mode needs a robot "
                        "of 32 joints, this one has 29."))
        << log.text();
    // The arm planner's ranges are the 32-joint layout's: arm motions are refused too.
    for (const char* key : {"/control/movej", "/control/movel"}) {
      EXPECT_EQ(error(key, Value(Value::Map{})),
                "Arm motion refused: the arm planner needs a robot of 32 joints, this one has 29.")
          << key;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyServer, ::testing::ValuesIn(kFamilies),
                         [](const auto& info) { return std::string(info.param.name); });

// The server with the 3-D viewer open: meshcat's own server, from the project's environment, on
// loopback ports.
class ViewerServer : public ServerRig {
 protected:
  bool visualize() const override { return true; }

  std::string viewer_url() {
    VizGuard viz = server_->viz_context();
    return viz ? viz->viewer().zmq_url() : "";
  }
  Value movel(const Eigen::VectorXd& start, const Eigen::VectorXd& end) {
    return Value(Value::Map{{"sides", Value::Array{"left"}},
                            {"start_poses", Value::Array{start}},
                            {"end_poses", Value::Array{end}},
                            {"max_velocity", 0.2}});
  }
};

Eigen::Matrix4d pose_matrix(const Eigen::VectorXd& p) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = Eigen::Quaterniond(p[6], p[3], p[4], p[5]).toRotationMatrix();
  m.block<3, 1>(0, 3) = p.head<3>();
  return m;
}

// Each property a node was given, in order, as "name=value".
std::vector<std::string> properties(const std::vector<velmora_test::ViewerCommand>& node) {
  std::vector<std::string> out;
  for (const auto& c : node) {
    if (c.command != "set_property") continue;
    const auto value = velmora_test::at(c.body(), "value");
    std::string text = velmora_test::at(c.body(), "property").as<std::string>() + "=";
    if (value.type == msgpack::type::BOOLEAN) {
      text += value.as<bool>() ? "true" : "false";
    } else {
      for (const double v : value.as<std::vector<double>>()) text += fmt::format("{} ", v);
    }
    out.push_back(text);
  }
  return out;
}

std::optional<Eigen::Matrix4d> transform_of(const std::vector<velmora_test::ViewerCommand>& node) {
  for (const auto& c : node) {
    if (c.command == "set_transform") {
      return velmora_test::matrix_of(velmora_test::at(c.body(), "matrix"));
    }
  }
  return std::nullopt;
}

// Drawing a whole robot takes longer than a tick, so the viewer's own thread draws it and the
// tick only hands the configuration over: it never waits for the viewer. Held stuck (its lock
// taken, as a viewer that stops answering holds its thread), the viewer draws nothing while the
// loop goes on ticking and handing every tick's configuration over; freed, it catches up. Ticks
// are counted, not timed: only a tick that waits for the viewer misses the count, however loaded
// the machine (the tick's rate and cost beside the viewer are bench_server_loop --visualize's
// figures). A Cartesian move shows its start, end and target boxes and hides them again.
TEST_F(ViewerServer, TheTickGoesOnWhileTheViewerIsStuckAndAMoveShowsItsMarkers) {
  const std::string url = viewer_url();
  ASSERT_FALSE(url.empty());
  start_ticking();
  wait_ticks(40);
  constexpr std::uint64_t kTicks = 200;
  velmora_qvx::viewer::DisplayCounts during;
  {
    const VizGuard stuck = server_->viz_context();
    const auto before = server_->robot().display_counts();
    const auto n0 = server_->ticks();
    for (int i = 0; i < 3000 && server_->ticks() < n0 + kTicks; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(server_->ticks(), n0 + kTicks) << "the loop stalled while the viewer was stuck";
    during = server_->robot().display_counts();
    // Every tick hands its configuration over before it is counted: one may straddle the start.
    EXPECT_GE(during.posted, before.posted + kTicks - 1);
    // A drawing that was ending as the viewer was taken may still be counted.
    EXPECT_LE(during.drawn, before.drawn + 1);
  }
  // The drawing held back meanwhile, of a configuration the stuck period handed over, is made.
  server_->robot().flush_display();
  EXPECT_GT(server_->robot().display_counts().drawn, during.drawn);

  const auto [start, end] = left_arm_line();
  const Value path = ok("/control/movel", movel(start, end));
  ASSERT_TRUE(path.is_array());
  ASSERT_FALSE(path.as_array().empty());

  auto scene = velmora_test::meshcat_scene(url);
  for (const char* name :
       {"/meshcat/left_arm_start", "/meshcat/left_arm_end", "/meshcat/left_arm_target"}) {
    const auto& node = scene[name];
    ASSERT_FALSE(node.empty()) << name;
    ASSERT_EQ(node[0].command, "set_object") << name;
    const auto geometry =
        velmora_test::at(velmora_test::at(node[0].body(), "object"), "geometries").via.array.ptr[0];
    EXPECT_EQ(velmora_test::at(geometry, "type").as<std::string>(), "BoxGeometry") << name;
    EXPECT_DOUBLE_EQ(velmora_test::at(geometry, "width").as<double>(), 0.1) << name;
  }
  EXPECT_EQ(properties(scene["/meshcat/left_arm_start"]),
            (std::vector<std::string>{"visible=true", "color=1 0 0 1 ", "visible=false"}));
  EXPECT_EQ(properties(scene["/meshcat/left_arm_end"]),
            (std::vector<std::string>{"visible=true", "color=0 1 0 1 ", "visible=false"}));
  EXPECT_EQ(properties(scene["/meshcat/left_arm_target"]),
            (std::vector<std::string>{"visible=true", "visible=false"}));
  const auto start_at = transform_of(scene["/meshcat/left_arm_start"]);
  const auto end_at = transform_of(scene["/meshcat/left_arm_end"]);
  const auto target_at = transform_of(scene["/meshcat/left_arm_target"]);
  ASSERT_TRUE(start_at && end_at && target_at);
  EXPECT_TRUE(start_at->isApprox(pose_matrix(start), 1e-9));
  EXPECT_TRUE(end_at->isApprox(pose_matrix(end), 1e-9));
  // The target box was left on the line's last pose.
  EXPECT_TRUE(target_at->isApprox(pose_matrix(end), 1e-6));
  // The robot is in the scene the page gets.
  EXPECT_TRUE(std::any_of(scene.begin(), scene.end(), [](const auto& node) {
    return node.first.starts_with("/meshcat/pinocchio/visuals/") && transform_of(node.second);
  }));
}

// The meshcat server the viewer started: the child of this process that runs meshcat_server.py.
pid_t viewer_server_pid() {
  for (const pid_t pid : velmora_test::children_of(::getpid())) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    const std::string args((std::istreambuf_iterator<char>(cmdline)), {});
    if (args.find("meshcat_server.py") != std::string::npos) return pid;
  }
  return -1;
}

// The viewer's server ends under the running robot server: a Cartesian move, whose markers can
// no longer be drawn, logs it and is answered, and the tick goes on meanwhile.
TEST_F(ViewerServer, AViewerThatDiesStopsNeitherTheTickNorThePlanning) {
  LogCapture log("ERROR", "%v");
  start_ticking();
  wait_ticks(20);
  const pid_t viewer = viewer_server_pid();
  ASSERT_GT(viewer, 0);
  ASSERT_EQ(::kill(viewer, SIGKILL), 0);
  const auto [start, end] = left_arm_line();
  const auto n0 = server_->ticks();
  // Showing the markers waits out the viewer's reply time (10 s) before it calls it gone.
  const auto replies = get("/control/movel", movel(start, end), std::chrono::seconds(40));
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_FALSE(replies[0].ok);
  // Showing the markers fails without failing the move; moving the target marker fails it.
  const std::string text = replies[0].payload_text();
  EXPECT_TRUE(
      text.starts_with("Failed service call on '" + ns_ + "/control/movel': Meshcat viewer"))
      << text;
  EXPECT_EQ(log.count("Failed to set visualization: Meshcat viewer"), 1u) << log.text();
  EXPECT_GT(server_->ticks(), n0 + 1000);
  // Whatever the viewer's own thread met is news once, not a line per tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LE(log.count("Viewer: the robot could not be drawn: "), 2u) << log.text();
}

// A stop closes the server once: the destructor after an explicit close says and waits nothing
// more.
TEST_F(ServerRig, CloseRunsOnce) {
  LogCapture log("INFO", "%v");
  start_ticking();
  wait_ticks(10);
  stop_ticking();
  server_->close();
  server_.reset();
  EXPECT_EQ(log.count("RobotServer closing..."), 1u) << log.text();
  EXPECT_EQ(log.count("servo off confirmed by every actuator"), 1u) << log.text();
}

TEST(JointsStates, DefaultUpdateAndText) {
  auto s = JointsStates::default_(3);
  EXPECT_EQ(s.position, std::vector<double>(3, 0.0));
  const double* held = s.position.data();
  const std::vector<double> a{1.5707963267948966, 0, 0}, b{1, 2, 3}, shorter{1};
  s.update(a, b, b, b);
  EXPECT_EQ(s.position.data(), held);
  EXPECT_EQ(s.position, a);
  EXPECT_THROW(s.update(b, b, shorter, b), std::invalid_argument);
  EXPECT_EQ(s.velocity, b);  // copied before the failing field
  EXPECT_EQ(JointsStates::default_(0).position.size(), 0u);
  s.update(std::vector<double>{-0.0001, 1, 2}, b, b, b);
  EXPECT_EQ(s.to_string(),
            "position: [0.000 1.000 2.000]\nvelocity: [1.000 2.000 3.000]\neffort: [1.000 2.000 "
            "3.000]\ncurrent: [1.000 2.000 3.000]");
  EXPECT_EQ(flatten<int>({{1, 2}, {3}}), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(control_interfaces_from_value("Position"), std::nullopt);
  EXPECT_EQ(control_interfaces_from_value("current"), ControlInterfaces::CURRENT);
}

}  // namespace
