// velmora-qvx-server as `make run` runs it: the configured robot on its simulated devices
// (a QV1 T1 calibrated by set-home, a QV2 T1), holding its posture and publishing until
// interrupted; the interrupt switches the servos off and ends the program with status 0. A
// configuration that selects no robot ends it before it serves, with the reason on standard
// error; so does a set home that cannot be done, naming why (every encoder that does not answer).
// A stop during start-up is a stop: what was still to come (the set home, servo on) does not run.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>

#include "devices/loopback_segment.hpp"
#include "platform/velmora_robot_descriptions/joint_orders.hpp"
#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "support/loopback_sockets.hpp"
#include "velmora_ffi/zenoh.hpp"
#include "velmora_qvx/robot/zd_robot_simulated_devices.hpp"
#include "velmora_qvx/sdk/core/msgpack_numpy.hpp"
#include "velmora_qvx/tools/load_sensor_offset.hpp"

namespace {

using velmora_test::ChildProcess;
using namespace std::chrono_literals;
namespace zn = velmora_ffi::zenoh;

using velmora_test::free_tcp_port;

// A shipped configuration, its stored offsets in `dir`, and `extra` lines after it.
std::string shipped(const std::string& file, const std::filesystem::path& dir,
                    const std::string& extra = "") {
  std::ifstream in(std::filesystem::path(VELMORA_CONFIG_DIR) / file);
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line.find("data_path:") != std::string::npos) {
      line = "  data_path: " + (dir / "sensor_offset.json").string();
    }
    text += line + "\n";
  }
  return text + extra;
}

std::string robot_config(const std::string& model, const std::vector<std::string>& joints) {
  std::string names;
  for (const auto& j : joints) names += (names.empty() ? "" : ", ") + j;
  return "robot_config:\n  robot_name: " + model + "\n  root_joint_type: fixed\n  joint_names: [" +
         names + "]\n";
}

class ServerProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("server-program-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    endpoint_ = "tcp/127.0.0.1:" + std::to_string(free_tcp_port());
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& text) {
    const auto path = dir_ / "server.yaml";
    std::ofstream(path) << text;
    return path.string();
  }
  std::vector<std::string> args(const std::string& config, std::vector<std::string> extra) {
    std::vector<std::string> out{"--config", config, "--listen", endpoint_, "--namespace", "prog"};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  std::filesystem::path dir_;
  std::string endpoint_;
};

struct ServedRobot {
  const char* name;
  std::string (*configuration)(const std::filesystem::path& dir);
  std::vector<std::string> options;
  std::size_t joints;
};

void PrintTo(const ServedRobot& c, std::ostream* os) { *os << c.name; }

const ServedRobot kServedRobots[] = {
    {"QV1T1",
     [](const auto& dir) { return shipped("qv1_t1_server.yaml", dir); },
     {"--set-home", "--servo-on"},
     32},
    {"QV1T2",
     [](const auto& dir) { return shipped("qv1_t2_server.yaml", dir); },
     {"--set-home", "--servo-on"},
     32},
    {"QV2T1",
     [](const auto& dir) {
       return shipped("qv2_t1.yaml", dir, robot_config("QV2T1", velmora_test::k29JointNames));
     },
     {"--servo-on"},
     29},
};

class ServesTheRobot : public ServerProgram, public ::testing::WithParamInterface<ServedRobot> {};

TEST_P(ServesTheRobot, UntilInterruptedThenStopsWithServosOff) {
  const auto& c = GetParam();
  std::vector<std::string> options{"--simulate"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  ChildProcess server(VELMORA_SERVER_EXE, args(write(c.configuration(dir_)), options));
  ASSERT_TRUE(server.wait_for_out(
      [](const std::string& out) {
        return out.find("You can start playing with the robot right now.") != std::string::npos;
      },
      30s))
      << server.out() << server.err();

  auto client = zn::Session::open({{"mode", R"("peer")"},
                                   {"scouting/multicast/enabled", "false"},
                                   {"scouting/gossip/enabled", "false"},
                                   {"listen/endpoints", R"(["tcp/127.0.0.1:0"])"},
                                   {"connect/endpoints", "[\"" + endpoint_ + "\"]"}});
  std::atomic<int> positions{0};
  std::mutex m;
  std::size_t length = 0;
  auto sub = client.declare_subscriber("prog/joint/position", [&](const zn::SampleView& s) {
    const auto value = velmora_qvx::sdk::msgpack_numpy::unpack(s.payload);
    std::lock_guard lock(m);
    length = value.as_ndarray().size();
    ++positions;
  });
  for (int i = 0; i < 100 && positions < 50; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(positions.load(), 50);
  {
    std::lock_guard lock(m);
    EXPECT_EQ(length, c.joints);
  }
  const auto info = client.get("prog/robot/info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].ok);

  server.signal(SIGINT);
  EXPECT_EQ(server.wait(15s), 0) << server.err();
  const std::string out = server.out();
  const auto count = [&](const std::string& text) {
    std::size_t n = 0;
    for (auto at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  };
  // The stop is said once.
  EXPECT_EQ(count("RobotServer closing..."), 1u) << out;
  EXPECT_EQ(count("servo off confirmed by every actuator"), 1u) << out;
  EXPECT_NE(out.find("stopped, servos off"), std::string::npos);
  // The run's tally is said once, counting at least the ticks whose states the client received.
  EXPECT_EQ(count("ticks run; failed ticks:"), 1u) << out;
  std::smatch tally;
  ASSERT_TRUE(std::regex_search(
      out, tally, std::regex(R"(RobotServer: (\d+) ticks run; failed ticks: \d+ state updates)")))
      << out;
  EXPECT_GE(std::stoull(tally[1].str()), 50u);
  // A fresh start with --set-home has no offsets yet, and is told it gets them: no error.
  if (std::find(c.options.begin(), c.options.end(), "--set-home") != c.options.end()) {
    EXPECT_EQ(count("file not exists"), 0u) << out;
    EXPECT_EQ(count("calibration incomplete"), 0u) << out;
    EXPECT_EQ(count("[INFO] no stored encoder offsets yet"), 1u) << out;
  }
}

INSTANTIATE_TEST_SUITE_P(Robots, ServesTheRobot, ::testing::ValuesIn(kServedRobots),
                         [](const auto& info) { return std::string(info.param.name); });

// What the server cannot use ends the program before it opens anything (no devices simulated, no
// session: its first success line, which comes before the session opens, is never written): a
// misspelt section, a value of the wrong kind (a listen endpoint that is not a list would
// otherwise leave it listening on every interface) or a file without the kinematic model's
// section, each named with the file and the key; a listen endpoint without its protocol or on a
// port in use, named with the reason on one line.
TEST_F(ServerProgram, RefusesWhatItCannotServeBeforeItOpensAnything) {
  const velmora_test::HeldPort held;
  const std::string busy = "tcp/127.0.0.1:" + std::to_string(held.port());
  std::string misspelt = shipped("qv1_t1_server.yaml", dir_);
  misspelt.replace(misspelt.find("robot_server:"), 13, "robot_sever:");
  std::string wrong_kind = shipped("qv1_t1_server.yaml", dir_);
  wrong_kind.replace(wrong_kind.find("[tcp/127.0.0.1:7447]"), 20, "7447");
  struct Case {
    std::string text;                 // the configuration
    std::vector<std::string> listen;  // --listen; none: the file's
    std::string err;                  // after "velmora-qvx-server: ", "<file>" for the file's path
  };
  const Case cases[] = {
      {misspelt, {}, "<file>: unknown section \"robot_sever\" (known: robot, device_link"},
      {wrong_kind, {}, "<file>: robot_server.listen: \"7447\" is not a list of texts"},
      {shipped("qv1_t1.yaml", dir_), {}, "<file>: robot_config: missing (the kinematic model's"},
      {shipped("qv1_t1_server.yaml", dir_),
       {"127.0.0.1:7447"},
       "cannot listen on 127.0.0.1:7447: no protocol (write it as tcp/<address>:<port>)\n"},
      {shipped("qv1_t1_server.yaml", dir_),
       {busy},
       "cannot listen on " + busy + ": Address already in use\n"},
  };
  for (const auto& c : cases) {
    const std::string config = write(c.text);
    std::vector<std::string> arguments{"--config", config, "--simulate"};
    for (const auto& endpoint : c.listen) arguments.insert(arguments.end(), {"--listen", endpoint});
    ChildProcess server(VELMORA_SERVER_EXE, arguments);
    EXPECT_EQ(server.wait(30s), 1) << server.out() << server.err();
    std::string err = c.err;
    if (const auto at = err.find("<file>"); at != std::string::npos) err.replace(at, 6, config);
    if (c.listen.empty()) {
      EXPECT_NE(server.err().find("velmora-qvx-server: " + err), std::string::npos) << server.err();
    } else {
      EXPECT_EQ(server.err(), "velmora-qvx-server: " + err);  // one line, nothing else
    }
    EXPECT_EQ(server.out().find("[SUCCESS]"), std::string::npos) << server.out();
  }
}

// A pair that selects no robot: with --simulate there are no devices to start (status 2);
// without, the server cannot be built (status 1). Either way the reason is on standard error.
TEST_F(ServerProgram, APairThatSelectsNoRobotEndsWithTheReason) {
  std::string text = shipped("qv1_t1_server.yaml", dir_);
  text.replace(text.find("mechanism: T1"), 13, "mechanism: T9");
  const std::string config = write(text);
  const std::string reason =
      "no robot to drive: robot.name \"QV1\" with robot.mechanism \"T9\" names no robot; the "
      "accepted pairs are QV1 T1,";
  struct Case {
    std::vector<std::string> options;
    int status;
    std::vector<std::string> err;
  };
  const Case cases[] = {
      {{"--simulate"}, 2, {reason}},
      {{}, 1, {"velmora-qvx-server: Failed to initialize control system.\n", reason}},
  };
  for (const auto& c : cases) {
    ChildProcess server(VELMORA_SERVER_EXE, args(config, c.options));
    EXPECT_EQ(server.wait(30s), c.status) << server.out() << server.err();
    for (const auto& text : c.err) {
      EXPECT_NE(server.err().find(text), std::string::npos) << server.err();
    }
    EXPECT_EQ(server.out().find("RobotServer OK!"), std::string::npos);
  }
  // The server's own log says the cause too, at error level.
  ChildProcess server(VELMORA_SERVER_EXE, args(config, {}));
  ASSERT_EQ(server.wait(30s), 1);
  const std::string log = server.out() + server.err();
  EXPECT_NE(log.find("[ERROR] Failed to initialize control system: " + reason), std::string::npos)
      << log;
}

// A set home that cannot store its offsets ends the program with status 1 and the servos off,
// even when an older offsets file would calibrate the robot: nothing is served on homes nobody
// asked for.
TEST_F(ServerProgram, ASetHomeThatCannotStoreItsOffsetsEndsTheProgram) {
  const std::string ready = "You can start playing with the robot right now.";
  const auto stored_by_first_run = dir_ / "sensor_offset.json";
  {
    ChildProcess first(VELMORA_SERVER_EXE, args(write(shipped("qv1_t1_server.yaml", dir_)),
                                                {"--simulate", "--set-home"}));
    ASSERT_TRUE(first.wait_for_out(
        [&](const std::string& out) { return out.find(ready) != std::string::npos; }, 30s))
        << first.out() << first.err();
    first.signal(SIGINT);
    ASSERT_EQ(first.wait(15s), 0) << first.err();
  }
  ASSERT_TRUE(std::filesystem::exists(stored_by_first_run));
  const auto stored_at = std::filesystem::last_write_time(stored_by_first_run);

  // Now the offsets go to a folder that is not there; the robot finds the older file in the
  // configuration's folder.
  const auto unwritable = dir_ / "gone" / "sensor_offset.json";
  ChildProcess server(VELMORA_SERVER_EXE, args(write(shipped("qv1_t1_server.yaml", dir_ / "gone")),
                                               {"--simulate", "--set-home", "--servo-on"}));
  EXPECT_EQ(server.wait(30s), 1) << server.out() << server.err();
  EXPECT_NE(
      server.err().find("velmora-qvx-server: set home failed: cannot write " + unwritable.string()),
      std::string::npos)
      << server.err();
  const std::string log = server.out() + server.err();
  EXPECT_EQ(log.find(ready), std::string::npos);
  EXPECT_EQ(log.find("] servo on"), std::string::npos) << log;
  EXPECT_NE(log.find("servo off confirmed by every actuator"), std::string::npos) << log;
  EXPECT_EQ(std::filesystem::last_write_time(stored_by_first_run), stored_at);
}

// A set home whose encoders do not all answer ends the program naming every one without a
// reading (start-up, which reads them first, does not end at the first, and names each in a line
// of its own), storing and serving nothing. The devices run here, so some can fall silent. Every
// silent encoder is asked five times at start-up and once by the set home, and those requests
// go to all of them at once: with all fifteen silent it fails as fast as with two.
TEST_F(ServerProgram, ASetHomeWithSilentEncodersNamesEveryOne) {
  struct Case {
    const char* name;
    std::vector<int> silent;  // encoder slots; empty: every one
  };
  const Case cases[] = {{"two", {0, 2}}, {"every one", {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto segment = velmora_devices::start_loopback_segment(
        velmora_qvx::robot::selected_robot_simulated_devices(
            velmora_core::ConfigNode(YAML::Load("robot: {name: QV1, mechanism: T1}"))));
    const auto names = segment.sim->names();
    std::vector<std::string> silent_names;
    for (int k = 0;; ++k) {
      const std::string name = "encoder" + std::to_string(k);
      if (std::find(names.begin(), names.end(), name) == names.end()) break;
      if (c.silent.empty() || std::find(c.silent.begin(), c.silent.end(), k) != c.silent.end()) {
        silent_names.push_back(name);
      }
    }
    ASSERT_EQ(silent_names.size(), c.silent.empty() ? 15u : c.silent.size());
    std::string listed;
    for (const auto& name : silent_names) {
      segment.sim->set_faults(name, {.silent = true});
      listed += (listed.empty() ? "" : ", ") + segment.sim->profile(name).ip;
    }
    std::string text = shipped("qv1_t1_server.yaml", dir_);
    const std::string wire = "wire: 127.0.0.0/24";
    ASSERT_NE(text.find(wire), std::string::npos);
    text.replace(text.find(wire), wire.size(), "wire: " + segment.wire_network);

    ChildProcess server(VELMORA_SERVER_EXE, args(write(text), {"--set-home", "--servo-on"}));
    EXPECT_EQ(server.wait(60s), 1) << server.out() << server.err();
    EXPECT_NE(server.err().find("velmora-qvx-server: set home failed: no reading from " +
                                std::to_string(silent_names.size()) + " encoders: " + listed +
                                "; no offset stored"),
              std::string::npos)
        << server.err();
    const std::string log = server.out() + server.err();
    for (const auto& name : silent_names) {
      const std::string line = "[ERROR] Upload zd_vnc fail! (absolute encoder " +
                               segment.sim->profile(name).ip + " did not answer 5 attempts)\n";
      const auto at = log.find(line);
      EXPECT_NE(at, std::string::npos) << name << "\n" << log;
      EXPECT_EQ(log.find(line, at + 1), std::string::npos) << name << ": said twice";
      EXPECT_EQ(segment.sim->received(name).size(), 6u) << name;
    }
    EXPECT_EQ(log.find("You can start playing with the robot right now."), std::string::npos);
    EXPECT_NE(log.find("servo off confirmed by every actuator"), std::string::npos) << log;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "sensor_offset.json"));
    segment.sim->stop();
  }
}

// The T1's stored offsets, 1.5 degrees for every encoder but `missing` (none: all of them).
std::string stored_offsets(std::string_view missing = {}) {
  std::string text = "{";
  for (const auto address : velmora_qvx::tools::kSensorOffsetAddresses) {
    if (address == missing) continue;
    text += std::string(text.size() > 1 ? "," : "") + "\n    \"" + std::string(address) + "\": 1.5";
  }
  return text + "\n}";
}

// A stored offsets file that lacks an encoder, which ends a start-up without --set-home, is what
// --set-home repairs: it stores fresh offsets for every encoder and serves.
TEST_F(ServerProgram, ASetHomeRepairsStoredOffsetsThatLackAnEncoder) {
  const auto file = dir_ / "sensor_offset.json";
  const std::string missing(velmora_qvx::tools::kSensorOffsetAddresses[3]);
  std::ofstream(file) << stored_offsets(missing);
  ChildProcess server(VELMORA_SERVER_EXE, args(write(shipped("qv1_t1_server.yaml", dir_)),
                                               {"--simulate", "--set-home", "--servo-on"}));
  ASSERT_TRUE(server.wait_for_out(
      [](const std::string& out) {
        return out.find("You can start playing with the robot right now.") != std::string::npos;
      },
      30s))
      << server.out() << server.err();
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(15s), 0) << server.err();
  EXPECT_NE(server.out().find("[WARNING] stored offsets hold no angle for absolute encoder " +
                              missing + ": no home calibration before the set-home about to run"),
            std::string::npos)
      << server.out();
  std::ifstream in(file);
  const auto stored = nlohmann::json::parse(in);
  ASSERT_EQ(stored.size(), velmora_qvx::tools::kSensorOffsetAddresses.size()) << stored.dump();
  for (const auto address : velmora_qvx::tools::kSensorOffsetAddresses) {
    EXPECT_TRUE(stored.contains(std::string(address))) << address;
  }
  EXPECT_NE(stored[std::string(velmora_qvx::tools::kSensorOffsetAddresses[0])], 1.5);
}

// Whether `signal` was sent to the process and no thread of it has taken it yet.
bool signal_pending(pid_t pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:"))
      return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1)) & 1;
  }
  return false;
}

// A stop signal that comes during start-up, before the set home ran, is a stop: the set home
// does not run (and says so), nothing is stored, the servos go off and the program ends with
// status 0. The stored offsets file is a pipe here, so start-up waits in it, before the set home,
// until the test has sent the signal and the program has taken it.
TEST_F(ServerProgram, AStopBeforeTheSetHomeRanIsAStop) {
  const auto file = dir_ / "sensor_offset.json";
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal));
    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    ChildProcess server(VELMORA_SERVER_EXE,
                        args(write(shipped("qv1_t1_server.yaml", dir_)),
                             {"--simulate", "--set-home", "--servo-on", "--log-level", "debug"}));
    ASSERT_TRUE(server.wait_for_out(
        [&](const std::string& out) {
          return out.find("home_angle file exists: " + file.string()) != std::string::npos;
        },
        30s))
        << server.out() << server.err();
    server.signal(signal);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (signal_pending(server.pid(), signal) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_FALSE(signal_pending(server.pid(), signal));
    {
      std::ofstream pipe(file);  // waits for the program, which reads the whole text
      pipe << stored_offsets();
    }
    EXPECT_EQ(server.wait(30s), 0) << server.out() << server.err();
    const std::string out = server.out();
    EXPECT_NE(out.find("stopped before the set home ran: the set home did not run, nothing "
                       "stored"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("You can start playing with the robot right now."), std::string::npos);
    EXPECT_EQ(out.find("map_zd_vncs_angle_value"), std::string::npos) << out;
    EXPECT_EQ(out.find("] servo on"), std::string::npos) << out;
    EXPECT_NE(out.find("servo off confirmed by every actuator"), std::string::npos) << out;
    EXPECT_NE(out.find("stopped, servos off"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_fifo(file));  // nothing was stored in its place
    EXPECT_EQ(server.err(), "");
  }
}

// On simulated devices a server whose file and command line name no endpoint listens on
// loopback (tcp/127.0.0.1:7447), not on every interface as it does on the robot: nothing of a
// robot simulated here is for other machines, and no process it starts binds a socket off
// loopback. The file keeps the robot's device link (no address map), so only --simulate says it.
TEST_F(ServerProgram, SimulatedDevicesWithNoEndpointListenOnLoopbackOnly) {
  std::string text =
      shipped("qv2_t1.yaml", dir_, robot_config("QV2T1", velmora_test::k29JointNames));
  const std::string map = "  address_map:\n    - {robot: 192.168.137.0/24, wire: 127.0.0.0/24}\n";
  ASSERT_NE(text.find(map), std::string::npos);
  text.erase(text.find(map), map.size());
  ChildProcess server(VELMORA_SERVER_EXE,
                      {"--config", write(text), "--namespace", "prog", "--simulate", "--servo-on"});
  ASSERT_TRUE(server.wait_for_out(
      [](const std::string& out) {
        return out.find("You can start playing with the robot right now.") != std::string::npos;
      },
      30s))
      << server.out() << server.err();
  EXPECT_EQ(velmora_test::sockets_bound_off_loopback(server.pid()), std::vector<std::string>{});

  auto client = zn::Session::open({{"mode", R"("client")"},
                                   {"scouting/multicast/enabled", "false"},
                                   {"scouting/gossip/enabled", "false"},
                                   {"connect/endpoints", R"(["tcp/127.0.0.1:7447"])"}});
  const auto info = client.get("prog/robot/info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].ok);

  server.signal(SIGINT);
  EXPECT_EQ(server.wait(15s), 0) << server.err();
}

}  // namespace
