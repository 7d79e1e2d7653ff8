// The two-process program as an operator runs it, on a QV1 T1's simulated devices (a process of
// their own on a loopback subnet): the server and the client task manager come up, the test
// texts flow on the task keys at the cycle rate, the test peer's control samples are only
// logged, and SIGINT, SIGTERM or SIGHUP ends it with the servos off, every child gone and status
// 0. Also the smoke-test programs, and a wrong option.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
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
#include "support/loopback_sockets.hpp"
#include "support/test_networks.hpp"
#include "zenoh_programs.hpp"

namespace {

using namespace std::chrono_literals;
using velmora_test::ChildProcess;
using velmora_test::children_of;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Whether the network library is loaded into the process.
bool maps_the_network_library(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/libtorch") != std::string::npos) return true;
  }
  return false;
}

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

  // The test peer on the client's task keys; its state callbacks are logged at debug level.
  ChildProcess start_peer() const {
    return ChildProcess(VELMORA_ZENOH_APP_EXE,
                        {"--connect", "tcp/127.0.0.1:" + std::to_string(keys_port_)}, false,
                        {"VELMORA_LOG_LEVEL=debug"});
  }
  // The task manager's state text reaches the peer at the client's 0.01 s cycle.
  static void expect_state_texts_at_the_cycle_rate(ChildProcess& peer) {
    const std::string text = "MainZenohApp task_manager state callback: task_manager state test";
    ASSERT_TRUE(peer.wait_for_out(
        [&](const std::string& out) { return out.find(text) != std::string::npos; }, 10s))
        << peer.out() << peer.err();
    const std::size_t before = count(peer.out(), text);
    std::this_thread::sleep_for(2s);
    const std::size_t per_second = (count(peer.out(), text) - before) / 2;
    EXPECT_GT(per_second, 40u);  // about 100, fewer on a loaded machine
    EXPECT_LT(per_second, 130u);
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
  // The network library comes in with the first network a process makes: the program itself,
  // which makes none, never loads it; the client has, for its walking task.
  EXPECT_FALSE(maps_the_network_library(program.pid()));
  EXPECT_TRUE(std::any_of(children.begin(), children.end(), maps_the_network_library));

  if (signal == SIGINT) {
    // The test peer against the running program: the client's texts every cycle, its own
    // control texts logged by the client and changing nothing.
    ChildProcess peer = start_peer();
    ASSERT_NO_FATAL_FAILURE(expect_state_texts_at_the_cycle_rate(peer));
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

TEST_F(TwoProcessProgram, AServerThatCannotStartEndsItBeforeTheClient) {
  // A robot.mechanism that selects no robot: the file passes the program's check, the server
  // process cannot build its robot, ends before it serves, and says why.
  std::string text;
  {
    std::ifstream in(config_);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  text.replace(text.find("mechanism: T1"), 13, "mechanism: T9");
  std::ofstream(config_) << text;
  ChildProcess program(VELMORA_ZENOH_EXE, {"--config", config_}, false, environment());
  EXPECT_EQ(program.wait(40s), 1) << program.out() << program.err();
  EXPECT_NE(program.out().find("main program: the server process ended with status 1 before "
                               "serving"),
            std::string::npos)
      << program.out();
  EXPECT_NE(program.err().find("cannot serve with the configuration '" + config_ + "'"),
            std::string::npos)
      << program.err();
  EXPECT_EQ(program.out().find("Process client start..."), std::string::npos);
  EXPECT_EQ(program.out().find("[SUCCESS] You can start playing"), std::string::npos);
}

// Both programs check the configuration as the robot server does, and its listen endpoints,
// before their banner: no file where --config points, a misspelt section, a value of the wrong
// kind, a file without the kinematic model's section (the shipped qv1_t1.yaml), an endpoint
// without its protocol or on a port in use end them with status 1 and one line naming the file
// and the key, or the endpoint, and what is wrong. Nothing is started.
TEST_F(TwoProcessProgram, WhatTheServerCannotUseIsRefusedBeforeTheBanner) {
  const velmora_test::HeldPort held;
  const std::string busy = "tcp/127.0.0.1:" + std::to_string(held.port());
  std::string good;
  {
    std::ifstream in(config_);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string listen = "[tcp/127.0.0.1:" + std::to_string(server_port_) + "]";
  const auto edited = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string shipped = std::string(VELMORA_CONFIG_DIR) + "/qv1_t1.yaml";
  struct Case {
    std::string text;      // empty: the shipped qv1_t1.yaml
    std::string err;       // after "<program>: "; "<file>" for the file's path
    bool no_file = false;  // a path where no file is
  };
  const Case cases[] = {
      {"",
       "cannot serve with the configuration '<file>': Failed to load robot config.: Cannot load "
       "configuration file <file>: No such file or directory\n",
       true},
      {edited("robot_server:", "robot_sever:"),
       "cannot serve with the configuration '<file>': Failed to load robot config.: <file>: "
       "unknown section \"robot_sever\" (known: robot, "},
      {edited(listen, "7447"),
       "cannot serve with the configuration '<file>': Failed to load robot config.: <file>: "
       "robot_server.listen: \"7447\" is not a list of texts\n"},
      {edited("name: QV1", "name: [QV1]"),
       "cannot serve with the configuration '<file>': Failed to load robot config.: <file>: "
       "robot.name: must be a single value\n"},
      {"",
       "cannot serve with the configuration '<file>': Failed to load robot config.: <file>: "
       "robot_config: missing (the kinematic model's section, with joint_names)\n"},
      {edited(listen, "[127.0.0.1:7447]"),
       "cannot listen on 127.0.0.1:7447: no protocol (write it as tcp/<address>:<port>)\n"},
      {edited(listen, "[" + busy + "]"), "cannot listen on " + busy + ": Address already in use\n"},
  };
  for (const auto& [exe, name] :
       {std::pair{VELMORA_ZENOH_EXE, "velmora-qvx-zenoh"},
        std::pair{VELMORA_ZENOH_SERVER_EXE, "velmora-qvx-zenoh-server"}}) {
    for (const auto& c : cases) {
      std::string file = shipped;
      if (c.no_file) {
        file = (dir_.path() / "missing.yaml").string();
      } else if (!c.text.empty()) {
        file = (dir_.path() / "refused.yaml").string();
        std::ofstream(file) << c.text;
      }
      ChildProcess program(exe, {"--config", file, "--simulate"}, false, environment());
      EXPECT_EQ(program.wait(30s), 1) << name << program.out() << program.err();
      std::string err = std::string(name) + ": " + c.err;
      for (auto at = err.find("<file>"); at != std::string::npos; at = err.find("<file>")) {
        err.replace(at, 6, file);
      }
      EXPECT_EQ(program.err().rfind(err, 0), 0u) << program.err();
      EXPECT_EQ(count(program.err(), "\n"), 1u) << program.err();
      EXPECT_EQ(program.out(), "") << name;  // no banner, no process
    }
  }
}

// The client's task keys listen on an endpoint of their own (zenoh_client.session.listen): one
// that is taken is refused with the robot server's, before the banner, with one line and status
// 1, at once: no robot server comes up to be switched off again when the client cannot start.
TEST_F(TwoProcessProgram, AClientEndpointInUseIsRefusedBeforeAnythingStarts) {
  const velmora_test::HeldPort held;
  const std::string busy = "tcp/127.0.0.1:" + std::to_string(held.port());
  std::string text;
  {
    std::ifstream in(config_);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string keys = "tcp/127.0.0.1:" + std::to_string(keys_port_);
  text.replace(text.find(keys), keys.size(), busy);
  const std::string file = (dir_.path() / "client_port_taken.yaml").string();
  std::ofstream(file) << text;
  ChildProcess program(VELMORA_ZENOH_EXE, {"--config", file, "--simulate"}, false, environment());
  EXPECT_EQ(program.wait(30s), 1) << program.out() << program.err();
  EXPECT_EQ(program.err(), "velmora-qvx-zenoh: zenoh_client.session.listen: cannot listen on " +
                               busy + ": Address already in use\n");
  EXPECT_EQ(program.out(), "");  // no banner; no process, which would log its start there
  ASSERT_TRUE(program.time_not_waiting_for_a_processor());
  EXPECT_LT(*program.time_not_waiting_for_a_processor(), 5s);
}

// With no trained networks and no --stand-in-networks the program says which file is missing and
// which flag would run it anyway, before its banner.
TEST_F(TwoProcessProgram, WithoutTrainedNetworksItNamesTheFileAndTheFlag) {
  const velmora_test::TempDir empty("two_process_no_networks");
  ChildProcess program(VELMORA_ZENOH_EXE, {"--config", config_, "--simulate"}, false,
                       {"VELMORA_QVX_NETWORKS_DIR=" + empty.path().string()});
  EXPECT_EQ(program.wait(30s), 1) << program.out() << program.err();
  EXPECT_EQ(program.err(),
            "velmora-qvx-zenoh: no trained walking network " +
                (empty.path() / "qv1" / "nohla" / "actor.pt").string() +
                " (none ship with the system): give --stand-in-networks to run on "
                "networks made here, whose walkers command their default poses and do "
                "not balance\n");
  EXPECT_EQ(program.out(), "");
}

// As the README starts it: no trained networks anywhere, no namespace set, the robot's simulated
// devices inside the server process. The client's task keys publish under the test peer's
// prefix at the cycle rate; the success line comes only after they do; no socket of the program's
// processes or the peer's is bound off loopback; Ctrl-C stops both processes with the servos off
// and leaves nothing behind (the stand-in networks' folder included).
TEST_F(TwoProcessProgram, StandInNetworksServeTheTaskKeysOnSimulatedDevices) {
  const velmora_test::TempDir empty("two_process_no_networks");
  ChildProcess program(VELMORA_ZENOH_EXE,
                       {"--config", config_, "--simulate", "--stand-in-networks"}, false,
                       {"VELMORA_QVX_NETWORKS_DIR=" + empty.path().string()});
  ASSERT_TRUE(program.wait_for_out(
      [](const std::string& out) {
        return out.find("[SUCCESS] You can start playing with the robot right now.") !=
                   std::string::npos ||
               out.find("main program: the") != std::string::npos;
      },
      60s))
      << program.out() << program.err();
  const std::string started = program.out();
  const auto success = started.find("[SUCCESS] You can start playing with the robot right now.");
  ASSERT_NE(success, std::string::npos) << started << program.err();
  EXPECT_LT(
      started.find("MainZenohClient publisher: qv/robot_torvi/task/task_qv1_nohla_rl_walk/state"),
      success);
  const auto children = children_of(program.pid());
  ASSERT_EQ(children.size(), 2u);
  // The stand-in folder, as the client process was told it.
  std::string networks;
  for (const pid_t child : children) {
    std::ifstream environ("/proc/" + std::to_string(child) + "/environ");
    for (std::string entry; std::getline(environ, entry, '\0');) {
      if (entry.rfind("VELMORA_QVX_NETWORKS_DIR=", 0) == 0) networks = entry.substr(25);
    }
  }
  ASSERT_NE(networks, "");
  EXPECT_NE(networks, empty.path().string());
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(networks) / "qv1/nohla/actor.pt"));

  ChildProcess peer = start_peer();
  ASSERT_NO_FATAL_FAILURE(expect_state_texts_at_the_cycle_rate(peer));
  // Every session up, the peer's included: none of them, nor the simulated devices, can be
  // reached from another machine (the configuration names loopback endpoints only).
  EXPECT_EQ(velmora_test::sockets_bound_off_loopback(program.pid()), std::vector<std::string>{});
  EXPECT_EQ(velmora_test::sockets_bound_off_loopback(peer.pid()), std::vector<std::string>{});
  peer.signal(SIGINT);
  EXPECT_EQ(peer.wait(10s), 0);

  program.signal(SIGINT);
  EXPECT_EQ(program.wait(40s), 0) << program.out() << program.err();
  EXPECT_NE(program.out().find("servo off confirmed by every actuator"), std::string::npos)
      << program.out();
  EXPECT_NE(program.out().find("process_client KeyboardInterrupt..."), std::string::npos);
  for (const pid_t child : children) EXPECT_FALSE(alive(child)) << child;
  EXPECT_FALSE(std::filesystem::exists(networks)) << networks;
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
    if (std::string(name) == "velmora-qvx-zenoh") {
      EXPECT_EQ(help.out().rfind("Velmora Config File Parser\n", 0), 0u) << help.out();
    }
    ChildProcess wrong(exe, {"--configs", "x.yaml"});
    EXPECT_EQ(wrong.wait(20s), 2) << name;
    EXPECT_EQ(wrong.err().rfind(std::string(name) + ": error: ", 0), 0u) << wrong.err();
    EXPECT_EQ(count(wrong.err(), "\n"), 2u) << wrong.err();  // the error, where to find help
    EXPECT_EQ(wrong.out(), "") << name;
    // Before the banner's 3 s pause: the bound is for a pause or a hang, not for speed (each
    // answers in hundredths of a second, a few tenths under the sanitizers). Measured without
    // the time the program waited for a processor, which a loaded machine stretches at will.
    for (const ChildProcess* run : {&help, &wrong}) {
      ASSERT_TRUE(run->time_not_waiting_for_a_processor()) << name;
      EXPECT_LT(*run->time_not_waiting_for_a_processor(), 2500ms) << name;
    }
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
