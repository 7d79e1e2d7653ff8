// The two-process program as an operator runs it, on a QV1 T1's simulated devices (a process of
// their own on a loopback subnet): the server and the client task manager come up, the test
// texts flow on the task keys at the cycle rate, the test peer's control samples are only
// logged, and SIGINT, SIGTERM or SIGHUP ends it with the servos off, every child gone and status
// 0. Also the smoke-test programs, and a wrong option.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "support/test_networks.hpp"
#include "zenoh_programs.hpp"

namespace {

using namespace std::chrono_literals;
using velmora_test::ChildProcess;
using velmora_test::children_of;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class TwoProcessProgram : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    velmora_test::save_network(networks_.path() / "qv1" / "nohla" / "actor.pt",
                               velmora_test::constant_network(23, 0.2));
    velmora_test::save_network(networks_.path() / "qv1" / "nohla" / "encoder.pt",
                               velmora_test::constant_network(4, 0.0));
    server_port_ = velmora_test::free_tcp_port();
    keys_port_ = velmora_test::free_tcp_port();
    std::string text = velmora_test::loopback_config_text(VELMORA_CONFIG_DIR, dir_.path(),
                                                          server_port_, 100 + ::getpid() % 100);
    text +=
        "zenoh_client:\n  server_ip: 127.0.0.1\n  server_port: " + std::to_string(server_port_) +
        "\n  session: {listen: [tcp/127.0.0.1:" + std::to_string(keys_port_) + "]}\n";
    config_ = (dir_.path() / "config.yaml").string();
    std::ofstream(config_) << text;
  }
  std::vector<std::string> environment() const {
    // The control and state callbacks are logged at debug level.
    return {"VELMORA_QVX_NAMESPACE=qv/robot_torvi",
            "VELMORA_QVX_NETWORKS_DIR=" + networks_.path().string(), "VELMORA_LOG_LEVEL=debug"};
  }

  velmora_test::TempDir dir_{"two_process"};
  velmora_test::TempDir networks_{"two_process_networks"};
  std::uint16_t server_port_ = 0;
  std::uint16_t keys_port_ = 0;
  std::string config_;
};

TEST_P(TwoProcessProgram, ServesUntilTheSignalThenStopsEveryChildWithServosOff) {
  const int signal = GetParam();
  ChildProcess devices(VELMORA_QV1_DEVICES_EXE, {"--config", config_});
  ChildProcess program(VELMORA_ZENOH_EXE, {"--config", config_}, false, environment());
  ASSERT_TRUE(program.wait_for_out(
      [](const std::string& out) {
        return out.find("[SUCCESS] You can start playing with the robot right now.") !=
                   std::string::npos ||
               out.find("main program: the") != std::string::npos;
      },
      40s))
      << program.out() << program.err();
  const std::string started = program.out();
  ASSERT_EQ(started.find("main program: the"), std::string::npos) << started << program.err();
  for (const char* line :
       {"Process server start...", "Process client start...",
        "sleep 3 seconds to start client process...", "sleep 1 seconds...", "RobotServer OK!"}) {
    EXPECT_NE(started.find(line), std::string::npos) << line;
  }
  const auto children = children_of(program.pid());
  EXPECT_EQ(children.size(), 2u);
  // The client declares its keys once its tasks are built (networks loaded).
  ASSERT_TRUE(program.wait_for_out(
      [](const std::string& out) {
        return out.find(
                   "MainZenohClient publisher: qv/robot_torvi/task/task_qv1_nohla_rl_walk/state") !=
               std::string::npos;
      },
      30s))
      << program.out() << program.err();

  if (signal == SIGINT) {
    // The test peer against the running program: the client's texts every cycle, its own
    // control texts logged by the client and changing nothing.
    ChildProcess peer(VELMORA_ZENOH_APP_EXE,
                      {"--connect", "tcp/127.0.0.1:" + std::to_string(keys_port_)}, false,
                      {"VELMORA_LOG_LEVEL=debug"});
    const std::string text = "MainZenohApp task_manager state callback: task_manager state test";
    ASSERT_TRUE(peer.wait_for_out(
        [&](const std::string& out) { return out.find(text) != std::string::npos; }, 10s))
        << peer.out() << peer.err();
    const std::size_t before = count(peer.out(), text);
    std::this_thread::sleep_for(2s);
    const std::size_t per_second = (count(peer.out(), text) - before) / 2;
    EXPECT_GT(per_second, 40u);  // the 0.01 s cycle: about 100, fewer on a loaded machine
    EXPECT_LT(per_second, 130u);
    EXPECT_GT(count(peer.out(), "MainZenohApp task state callback: task state test"), 100u);
    EXPECT_NE(program.out().find(
                  "MainZenohClient task_manager control callback: task_manager control test"),
              std::string::npos);
    EXPECT_NE(program.out().find("MainZenohClient task control callback: task control test"),
              std::string::npos);
    EXPECT_EQ(count(peer.out(), "state callback: {"), 0u);  // the idle task publishes no state
    peer.signal(SIGINT);
    EXPECT_EQ(peer.wait(10s), 0);
    EXPECT_NE(peer.out().find("process_app KeyboardInterrupt..."), std::string::npos);
  }

  EXPECT_NE(program.out().find("MainZenohClient subscriber: qv/robot_torvi/task_manager/control"),
            std::string::npos);
  program.signal(signal);
  EXPECT_EQ(program.wait(40s), 0) << program.out() << program.err();
  EXPECT_NE(program.out().find("main program KeyboardInterrupt..."), std::string::npos);
  EXPECT_NE(program.out().find("RobotServer closing..."), std::string::npos);  // servos off
  EXPECT_NE(program.out().find("process_client KeyboardInterrupt..."), std::string::npos);
  for (const pid_t child : children) EXPECT_FALSE(alive(child)) << child;
  devices.signal(SIGINT);
}

TEST_F(TwoProcessProgram, ASignalDuringTheStartStopsTheServerAlreadyUp) {
  ChildProcess devices(VELMORA_QV1_DEVICES_EXE, {"--config", config_});
  ChildProcess program(VELMORA_ZENOH_EXE, {"--config", config_}, false, environment());
  ASSERT_TRUE(program.wait_for_out(
      [](const std::string& out) { return out.find("sleep 2 seconds...") != std::string::npos; },
      30s))
      << program.out() << program.err();
  const auto children = children_of(program.pid());
  EXPECT_EQ(children.size(), 1u);
  program.signal(SIGTERM);
  EXPECT_EQ(program.wait(40s), 128 + SIGTERM) << program.out() << program.err();
  for (const pid_t child : children) EXPECT_FALSE(alive(child)) << child;
  EXPECT_EQ(program.out().find("Process client start..."), std::string::npos);
  EXPECT_EQ(program.out().find("main program KeyboardInterrupt..."), std::string::npos);
  devices.signal(SIGINT);
}

TEST(TwoProcessProgramFailures, AServerThatCannotStartEndsItBeforeTheClient) {
  // No configuration file: the server process ends before it serves, and says why.
  velmora_test::TempDir dir("two_process_missing");
  const std::string missing = (dir.path() / "missing.yaml").string();
  ChildProcess program(VELMORA_ZENOH_EXE, {"--config", missing});
  EXPECT_EQ(program.wait(40s), 1) << program.out() << program.err();
  EXPECT_NE(program.out().find("main program: the server process ended with status 1 before "
                               "serving"),
            std::string::npos)
      << program.out();
  EXPECT_NE(program.err().find("cannot serve with the configuration '" + missing + "'"),
            std::string::npos)
      << program.err();
  EXPECT_EQ(program.out().find("Process client start..."), std::string::npos);
  EXPECT_EQ(program.out().find("[SUCCESS] You can start playing"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Signals, TwoProcessProgram, ::testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

TEST(ZenohProgramOptions, EachAnswersItsCommandLineAtOnce) {
  // --help on standard output with the program's own name; a wrong argument: status 2 and one
  // line; both before any banner, child or session.
  for (const auto& [exe, name] : {std::pair{VELMORA_ZENOH_EXE, "velmora-qvx-zenoh"},
                                  std::pair{VELMORA_ZENOH_APP_EXE, "velmora-qvx-zenoh-app"},
                                  std::pair{VELMORA_ZENOH_PUB_EXE, "velmora-zenoh-pub-test"},
                                  std::pair{VELMORA_ZENOH_SUB_EXE, "velmora-zenoh-sub-test"}}) {
    ChildProcess help(exe, {"--help"});
    EXPECT_EQ(help.wait(20s), 0) << name;
    EXPECT_NE(help.out().find(std::string("Usage: ") + name), std::string::npos) << help.out();
    EXPECT_NE(help.out().find("--log-level"), std::string::npos) << help.out();
    ChildProcess wrong(exe, {"--configs", "x.yaml"});
    EXPECT_EQ(wrong.wait(20s), 2) << name;
    EXPECT_EQ(wrong.err().rfind(std::string(name) + ": error: ", 0), 0u) << wrong.err();
    EXPECT_EQ(count(wrong.err(), "\n"), 2u) << wrong.err();  // the error, where to find help
    EXPECT_EQ(wrong.out(), "") << name;
    // At once: no pause and no session's timers. Measured without the time the programs waited
    // for a processor: loading velmora-qvx-zenoh's libtorch alone takes seconds on a loaded
    // two-core machine.
    ASSERT_TRUE(help.time_not_waiting_for_a_processor() &&
                wrong.time_not_waiting_for_a_processor());
    EXPECT_LT(*help.time_not_waiting_for_a_processor() + *wrong.time_not_waiting_for_a_processor(),
              5s)
        << name;
  }
}

TEST(SmokeTests, TheSubscriberPrintsWhatThePublisherPuts) {
  const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(velmora_test::free_tcp_port());
  ChildProcess publisher(VELMORA_ZENOH_PUB_EXE, {"--listen", endpoint});
  ChildProcess subscriber(VELMORA_ZENOH_SUB_EXE, {"--connect", endpoint});
  ASSERT_TRUE(subscriber.wait_for_out(
      [](const std::string& out) { return count(out, "Received: topic is zero\n") >= 2; }, 15s))
      << subscriber.out() << subscriber.err();
  EXPECT_EQ(publisher.out(), "");
  subscriber.signal(SIGINT);
  publisher.signal(SIGINT);
  subscriber.wait(10s);
  publisher.wait(10s);
}

TEST(SmokeTests, ASessionThatCannotOpenEndsTheProgramWithTheReason) {
  for (const auto& [exe, name] : {std::pair{VELMORA_ZENOH_PUB_EXE, "velmora-zenoh-pub-test"},
                                  std::pair{VELMORA_ZENOH_SUB_EXE, "velmora-zenoh-sub-test"}}) {
    ChildProcess program(exe, {"--listen", "tcp/127.0.0.1:notaport"});
    EXPECT_EQ(program.wait(20s), 1) << name << program.err();
    EXPECT_EQ(program.err().rfind(std::string(name) + ": ", 0), 0u) << program.err();
    EXPECT_NE(program.err().find("port"), std::string::npos) << program.err();
    EXPECT_EQ(count(program.err(), "\n"), 1u) << program.err();
    EXPECT_EQ(program.out(), "") << name;
  }
}

}  // namespace
