// The server-only program as an operator runs it: its command line answered at once; a server
// process that cannot start ends the program with the configuration and the reason, and no
// success line; a signal during the start-up stops it without one; and, on a QV1 T1's
// simulated devices, the success line once the robot serves, then SIGINT, SIGTERM or SIGHUP
// ends it with the servos off, no process left and status 0.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "zenoh_programs.hpp"

namespace {

using namespace std::chrono_literals;
using velmora_test::ChildProcess;
using velmora_test::children_of;

// The success line itself, not the banner that announces it.
constexpr const char* kSuccess = "[SUCCESS] You can start playing with the robot right now.";

bool has(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

class ScratchDir {
 public:
  ScratchDir()
      : path_(std::filesystem::temp_directory_path() /
              ("zenoh-server-" + std::to_string(::getpid()) + "-" + std::to_string(next_++))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }
  // The QV1 T1 server configuration with its devices on the loopback subnet 127.0.<octet>.0/24.
  std::string config(int subnet_octet) const {
    const auto file = path_ / "config.yaml";
    std::ofstream(file) << velmora_test::loopback_config_text(
        VELMORA_CONFIG_DIR, path_, velmora_test::free_tcp_port(), subnet_octet);
    return file.string();
  }

 private:
  static inline int next_ = 0;
  std::filesystem::path path_;
};

// A subnet of this test's own, so tests running side by side do not share devices.
int own_subnet() { return 100 + ::getpid() % 100; }

// The command line, and a --config naming no file, answered before the banner and its pause.
TEST(MainZenohServerOptions, AnsweredAtOnceBeforeAnyBanner) {
  ScratchDir dir;
  const std::string missing = (dir.path() / "missing.yaml").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // on standard output
    std::string err;  // on standard error; ending in a newline, the whole of it
  };
  for (const Case& c : {
           Case{{"--help"}, 0, "Velmora Config File Parser\nUsage: velmora-qvx-zenoh-server", ""},
           Case{{"--configs", "x.yaml"}, 2, "", "velmora-qvx-zenoh-server: error: "},
           Case{{"--log-level", "loud"}, 2, "", "unknown log level"},
           Case{{"--config"}, 2, "", "--config"},
           Case{{"--config", missing},
                1,
                "",
                "velmora-qvx-zenoh-server: cannot serve with the configuration '" + missing +
                    "': Failed to load robot config.: Cannot load configuration file " + missing +
                    ": No such file or directory\n"},
       }) {
    ChildProcess program(VELMORA_ZENOH_SERVER_EXE, c.args);
    EXPECT_EQ(program.wait(20s), c.status) << c.args[0];
    // The banner's 3 s pause comes only after the command line is understood. Measured without
    // the time the program waited for a processor, which a loaded machine stretches at will.
    ASSERT_TRUE(program.time_not_waiting_for_a_processor()) << c.args[0];
    EXPECT_LT(*program.time_not_waiting_for_a_processor(), 2500ms) << c.args[0];
    EXPECT_TRUE(has(program.out(), c.out)) << program.out();
    EXPECT_TRUE(has(program.err(), c.err)) << program.err();
    if (c.err.ends_with("\n")) {
      EXPECT_EQ(program.err(), c.err);
    }
    EXPECT_FALSE(has(program.out(), "The program will start as follows:")) << program.out();
  }
}

TEST(MainZenohServerStart, AServerThatCannotStartEndsItWithTheReason) {
  // A robot.mechanism that selects no robot: the file passes the program's check, the server
  // process cannot build its robot.
  ScratchDir dir;
  std::string text =
      velmora_test::loopback_config_text(VELMORA_CONFIG_DIR, dir.path(), 0, own_subnet());
  text.replace(text.find("mechanism: T1"), 13, "mechanism: T9");
  const auto config = (dir.path() / "t9.yaml").string();
  std::ofstream(config) << text;
  ChildProcess program(VELMORA_ZENOH_SERVER_EXE, {"--config", config});
  EXPECT_EQ(program.wait(60s), 1) << program.out() << program.err();
  EXPECT_TRUE(has(program.err(), "cannot serve with the configuration '" + config + "'"))
      << program.err();
  EXPECT_TRUE(has(program.err(), "robot.mechanism \"T9\" names no robot")) << program.err();
  EXPECT_TRUE(has(program.out(), "the server process ended with status 1 before serving"))
      << program.out();
  EXPECT_FALSE(has(program.out(), kSuccess));
  EXPECT_FALSE(has(program.out(), "main program sleep..."));
}

TEST(MainZenohServerStart, AListenEndpointItCannotUseEndsItBeforeTheBanner) {
  ScratchDir dir;
  const velmora_test::HeldPort held;
  const std::string busy = "tcp/127.0.0.1:" + std::to_string(held.port());
  const std::string config = dir.config(own_subnet());
  for (const auto& [endpoint, reason] :
       {std::pair<std::string, std::string>{busy, "Address already in use"},
        {"127.0.0.1:7447", "no protocol (write it as tcp/<address>:<port>)"}}) {
    ChildProcess program(VELMORA_ZENOH_SERVER_EXE, {"--config", config, "--listen", endpoint});
    EXPECT_EQ(program.wait(30s), 1) << program.out() << program.err();
    EXPECT_EQ(program.err(),
              "velmora-qvx-zenoh-server: cannot listen on " + endpoint + ": " + reason + "\n");
    EXPECT_EQ(program.out(), "");  // no banner, no process
  }
}

TEST(MainZenohServerStart, ASignalDuringTheStartUpStopsItWithoutTheSuccessLine) {
  // No devices answer on this subnet: the server process is still calibrating when the signal
  // comes.
  ScratchDir dir;
  ChildProcess program(VELMORA_ZENOH_SERVER_EXE, {"--config", dir.config(own_subnet())});
  ASSERT_TRUE(program.wait_for_out(
      [](const std::string& out) { return has(out, "Process server start..."); }, 30s))
      << program.out() << program.err();
  const auto children = children_of(program.pid());
  EXPECT_EQ(children.size(), 1u);
  program.signal(SIGINT);
  EXPECT_EQ(program.wait(40s), 128 + SIGINT) << program.out() << program.err();
  EXPECT_FALSE(has(program.out(), kSuccess)) << program.out();
  EXPECT_FALSE(has(program.out(), "main program sleep...")) << program.out();
  for (const pid_t child : children) EXPECT_NE(::kill(child, 0), 0) << child;
}

// The program serving a QV1 T1 on its simulated devices (a process of their own, as on a robot
// whose devices the configuration's device link reaches).
struct ServingProgram {
  ScratchDir dir;
  std::string config = dir.config(own_subnet());
  ChildProcess devices{VELMORA_QV1_DEVICES_EXE, {"--config", config}};
  ChildProcess program{VELMORA_ZENOH_SERVER_EXE, {"--config", config}};
  ~ServingProgram() { devices.signal(SIGINT); }
  // Whether the success line came within a minute (not when the program said why not).
  bool serves() {
    return program.wait_for_out(
               [](const std::string& out) {
                 return has(out, kSuccess) || has(out, "main program: ");
               },
               60s) &&
           has(program.out(), kSuccess);
  }
};

class MainZenohServerSignals : public ::testing::TestWithParam<int> {};

TEST_P(MainZenohServerSignals, ServesThenStopsWithServosOffAndNoProcessLeft) {
  ServingProgram serving;
  auto& program = serving.program;
  ASSERT_TRUE(serving.serves()) << program.out() << program.err();
  // The success line comes after the server says it is up, not after a fixed pause.
  const std::string started = program.out();
  ASSERT_TRUE(has(started, "RobotServer OK!")) << started << program.err();
  EXPECT_LT(started.find("RobotServer OK!"), started.find(kSuccess));
  const auto children = children_of(program.pid());
  EXPECT_EQ(children.size(), 1u);

  program.signal(GetParam());
  EXPECT_EQ(program.wait(40s), 0) << program.out() << program.err();
  EXPECT_TRUE(has(program.out(), "main program KeyboardInterrupt..."));
  EXPECT_TRUE(has(program.out(), "RobotServer closing..."));  // servos off
  EXPECT_FALSE(has(program.err(), "servo off not confirmed")) << program.err();
  for (const pid_t child : children) EXPECT_NE(::kill(child, 0), 0) << child;
}

INSTANTIATE_TEST_SUITE_P(Signals, MainZenohServerSignals,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(MainZenohServerStart, SimulateServesOnTheServerProcesssOwnSimulatedDevices) {
  ScratchDir dir;
  ChildProcess program(VELMORA_ZENOH_SERVER_EXE,
                       {"--config", dir.config(own_subnet()), "--simulate"});
  ASSERT_TRUE(program.wait_for_out(
      [](const std::string& out) { return has(out, kSuccess) || has(out, "main program: "); }, 60s))
      << program.out() << program.err();
  ASSERT_TRUE(has(program.out(), kSuccess)) << program.out() << program.err();
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(40s), 0) << program.out() << program.err();
  EXPECT_TRUE(has(program.out(), "servo off confirmed by every actuator")) << program.out();
}

TEST(MainZenohServerStart, AServerProcessThatEndsWhileServingEndsTheProgram) {
  ServingProgram serving;
  auto& program = serving.program;
  ASSERT_TRUE(serving.serves()) << program.out() << program.err();
  const auto children = children_of(program.pid());
  ASSERT_EQ(children.size(), 1u);
  ::kill(*children.begin(), SIGKILL);
  EXPECT_EQ(program.wait(20s), 1) << program.out() << program.err();
  EXPECT_TRUE(has(program.out(),
                  "the server process has ended with status " + std::to_string(128 + SIGKILL)))
      << program.out();
}

}  // namespace
