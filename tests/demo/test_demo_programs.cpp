// The demonstration programs as processes: the wrist program writes its figure, the ankle program
// prints its trips and mean time, and the main-program launcher runs the single-process program
// on simulated loopback devices until Ctrl-C; the two-process launcher passes its networks flag
// on to the two-process program.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using velmora_test::ChildProcess;

int count_lines_starting(const std::string& text, const std::string& head) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.rfind(head, 0) == 0;
  return n;
}

TEST(DemoPrograms, WristProgramPrintsEachTimeAndWritesItsFigure) {
  const fs::path dir = fs::temp_directory_path() / ("wrist-program-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path png = dir / "wrist.png";
  ChildProcess program(VELMORA_DEMO_WRIST, {"--png", png.string()});
  ASSERT_EQ(program.wait(60s), 0) << program.err();
  EXPECT_EQ(count_lines_starting(program.out(), "Time: "), 4000);
  std::ifstream in(png, std::ios::binary);
  std::string magic(8, '\0');
  in.read(magic.data(), 8);
  EXPECT_EQ(magic.substr(1, 3), "PNG");
  fs::remove_all(dir);
}

TEST(DemoPrograms, AnkleProgramPrintsTripsAndTheMeanTime) {
  ChildProcess program(VELMORA_DEMO_ANKLE, {});
  ASSERT_EQ(program.wait(60s), 0) << program.err();
  EXPECT_EQ(count_lines_starting(program.out(), "1 "), 1000);
  EXPECT_EQ(count_lines_starting(program.out(), "2 "), 1000);
  EXPECT_EQ(count_lines_starting(program.out(), "calculate time:  "), 1);
}

TEST(DemoPrograms, MainAppRunsOnSimulatedDevicesUntilCtrlC) {
  ChildProcess program(VELMORA_DEMO_MAIN_APP, {});
  const auto ready = [](const std::string& out) {
    return out.find("] You can start playing with the robot right now.") != std::string::npos;
  };
  ASSERT_TRUE(program.wait_for_out(ready, 40s)) << program.out() << program.err();
  EXPECT_NE(program.out().find("a simulated QV1 T1 on 127."), std::string::npos) << program.out();
  program.signal(SIGINT);
  EXPECT_EQ(program.wait(20s), 0) << program.out() << program.err();
  EXPECT_NE(program.out().find("main program stop..."), std::string::npos) << program.out();
}

// The two-process launcher started with a stand-in for the two-process program, which prints the
// arguments it was given and waits: the launcher's --stand-in-networks reaches it, and Ctrl-C
// reaches it through the launcher.
TEST(DemoPrograms, MainZenohAppPassesItsNetworksFlagOn) {
  const fs::path dir = fs::temp_directory_path() / ("main-zenoh-app-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path stand_in = dir / "two-process-program";
  {
    std::ofstream script(stand_in);
    script << "#!/bin/sh\necho \"two-process program: $*.\"\nexec sleep 30\n";
  }
  fs::permissions(stand_in, fs::perms::owner_all);
  for (const bool flag : {true, false}) {
    std::vector<std::string> args = {"--no-simulated-devices", "--zenoh-program", stand_in.string(),
                                     "--peer-program", "/bin/true"};
    if (flag) args.emplace_back("--stand-in-networks");
    ChildProcess program(VELMORA_DEMO_MAIN_ZENOH_APP, args);
    const auto started = [](const std::string& out) {
      return out.find("two-process program: ") != std::string::npos;
    };
    ASSERT_TRUE(program.wait_for_out(started, 20s)) << program.out() << program.err();
    EXPECT_EQ(program.out().find("--stand-in-networks.") != std::string::npos, flag)
        << program.out();
    program.signal(SIGINT);
    EXPECT_EQ(program.wait(20s), 128 + SIGINT) << program.out() << program.err();
  }
  fs::remove_all(dir);
}

}  // namespace
