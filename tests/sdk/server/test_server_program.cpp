// velmora-qvx-server as `make run` runs it: a simulated QV1 T1, calibrated and holding its
// posture, publishing until interrupted; the interrupt switches the servos off and ends the
// program with status 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "support/child_process.hpp"
#include "support/free_port.hpp"
#include "velmora_ffi/zenoh.hpp"

namespace {

using velmora_test::ChildProcess;
using namespace std::chrono_literals;
namespace zn = velmora_ffi::zenoh;

using velmora_test::free_tcp_port;

TEST(ServerProgram, ServesUntilInterruptedThenStopsWithServosOff) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("server-program-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The shipped configuration, with the stored offsets in the test's own directory.
  std::ifstream shipped(VELMORA_SERVER_CONFIG);
  std::ofstream config(dir / "server.yaml");
  for (std::string line; std::getline(shipped, line);) {
    if (line.find("data_path:") != std::string::npos) {
      line = "  data_path: " + (dir / "sensor_offset.json").string();
    }
    config << line << "\n";
  }
  config.close();
  const int port = free_tcp_port();
  const std::string endpoint = "tcp/127.0.0.1:" + std::to_string(port);
  ChildProcess server(VELMORA_SERVER_EXE,
                      {"--config", (dir / "server.yaml").string(), "--simulate", "--listen",
                       endpoint, "--namespace", "prog", "--set-home", "--servo-on"});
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
                                   {"connect/endpoints", "[\"" + endpoint + "\"]"}});
  std::atomic<int> positions{0};
  auto sub =
      client.declare_subscriber("prog/joint/position", [&](const zn::SampleView&) { ++positions; });
  for (int i = 0; i < 100 && positions < 50; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(positions.load(), 50);
  const auto info = client.get("prog/robot/info");
  ASSERT_EQ(info.size(), 1u);
  EXPECT_TRUE(info[0].ok);

  server.signal(SIGINT);
  EXPECT_EQ(server.wait(15s), 0) << server.err();
  EXPECT_NE(server.out().find("RobotServer closing..."), std::string::npos);
  EXPECT_NE(server.out().find("stopped, servos off"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
