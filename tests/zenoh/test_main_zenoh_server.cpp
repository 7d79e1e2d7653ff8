// The server-only program as an operator runs it: help, a wrong option after the banner, and a
// server process that cannot start (no configuration file), which the program outlives until
// interrupted, then ends with status 0.
#include <signal.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/child_process.hpp"

namespace {

using velmora_test::ChildProcess;
using namespace std::chrono_literals;

TEST(MainZenohServer, WrongOptionAfterTheBannerEndsWithUsage) {
  ChildProcess wrong(VELMORA_ZENOH_SERVER_EXE, {"--configs", "x.yaml"});
  EXPECT_EQ(wrong.wait(20s), 2);
  EXPECT_NE(wrong.out().find("The program will start as follows:"), std::string::npos);
  EXPECT_NE(wrong.err().find("usage: "), std::string::npos) << wrong.err();
  EXPECT_EQ(wrong.out().find("main program sleep..."), std::string::npos);
}

TEST(MainZenohServer, OutlivesAFailedServerUntilInterrupted) {
  // A configuration without the kinematic model's section: the server listens (on loopback)
  // and then fails on the configuration.
  const auto file = std::filesystem::temp_directory_path() /
                    ("zenoh-server-" + std::to_string(::getpid()) + ".yaml");
  std::ofstream(file) << "robot: {name: QV1, mechanism: T1}\n"
                         "robot_server: {listen: [tcp/127.0.0.1:0]}\n";
  ChildProcess program(VELMORA_ZENOH_SERVER_EXE, {"--config", file.string()});
  ASSERT_TRUE(program.wait_for_out(
      [](const std::string& out) {
        return out.find("You can start playing with the robot right now.") != std::string::npos;
      },
      30s))
      << program.out() << program.err();
  for (int i = 0;
       i < 200 && program.err().find("Failed to load robot config.") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(program.err().find("Failed to load robot config."), std::string::npos) << program.err();
  program.signal(SIGINT);
  EXPECT_EQ(program.wait(20s), 0);
  EXPECT_NE(program.out().find("main program KeyboardInterrupt..."), std::string::npos);
  std::filesystem::remove(file);
}

}  // namespace
