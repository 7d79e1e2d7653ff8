// velmora-device-sim as a process: it serves a device table from a file until SIGTERM.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/loopback_segment.hpp"
#include "velmora_qvx/sdk/velmora_works/velmora_works.hpp"

// Runs the simulator binary as a child process and judges it from outside, by its network replies
// and its exit status. One test writes a table, spawns the program on it, finds the devices with a
// UDP client, reads one encoder and then ends the child with SIGTERM. The other feeds it tables it
// must refuse and looks only at the status. The subnet from free_subnet goes into both the child's
// table and the client's address map, which is how the two meet on loopback.
extern char** environ;

namespace vw = velmora_qvx::sdk::velmora_works;

namespace {

// A loopback /24 free right now: probed with an in-process segment, released before use.
std::string free_subnet() {
  velmora_devices::DeviceProfile probe;
  probe.name = "probe";
  probe.ip = "192.168.137.11";
  auto segment = velmora_devices::start_loopback_segment({probe});
  return segment.wire_network;
}

}  // namespace

TEST(DeviceSimExecutable, ServesItsTableUntilTerminated) {
  const std::string subnet = free_subnet();
  const auto dir =
      std::filesystem::temp_directory_path() / ("velmora-device-sim-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto table = dir / "table.yaml";
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // child is spawned. The type is written both as actuator and Actuator, and both devices must
  // turn up below.
  std::ofstream(table)
      << "device_link:\n"
      << "  address_map:\n"
      << "    - {robot: 192.168.137.0/24, wire: " << subnet << "}\n"
      << "devices:\n"
      << "  - {name: m11, ip: 192.168.137.11, type: actuator}\n"
      << "  - {name: m12, ip: 192.168.137.12, type: Actuator}\n"
      << "  - {name: e170, ip: 192.168.137.170, type: AbsEncoder, position: 0.5}\n";

  const std::string exe = VELMORA_DEVICE_SIM_EXE;
  const std::string table_path = table.string();
  // The pointers refer into exe and table_path, which therefore have to outlive the spawn call;
  // the null entry ends the list.
  std::vector<char*> argv = {const_cast<char*>(exe.c_str()), const_cast<char*>("--devices"),
                             const_cast<char*>(table_path.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);

  vw::DeviceLinkSettings settings;
  settings.address_map.add("192.168.137.0/24", subnet);
  settings.discovery_timeout_s = 0.2;
  vw::ZDUDPClient client(0.002, settings);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The child may not be listening yet when the first discovery goes out, so it is repeated until
  // all three devices are known or ten seconds have passed.
  while (client.discovered_servers().size() < 3 && std::chrono::steady_clock::now() < deadline) {
    client.discover();
  }
  ASSERT_EQ(client.discovered_servers().size(), 3u);
  EXPECT_EQ(client.server("192.168.137.170")->type, vw::VelmoraServerType::ABS_ENCODER);
  client.start();
  const auto measured =
      client.request(vw::ZDProtocol(vw::RequestMethodType::GET, "/measured").encode(),
                     {"192.168.137.170", vw::VelmoraEncoderUDPPort::CTRL});
  ASSERT_TRUE(measured.has_value());
  // 0.5 is the position given to e170 in the table and is exact in binary, so plain equality
  // holds.
  EXPECT_EQ(nlohmann::json::parse(measured->data.begin(), measured->data.end())["radian"], 0.5);
  client.stop();

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by the signal itself would fail here: it has to catch SIGTERM and return 0.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::filesystem::remove_all(dir);
}

TEST(DeviceSimExecutable, RefusesATableItCannotServeAsWritten) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("velmora-device-sim-bad-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const char* const tables[] = {
      // Not mapped to loopback: the guard of test builds refuses the robot's network.
      "devices:\n  - {name: m11, ip: 192.168.137.11}\n",
      // A misspelt section or setting would otherwise run with defaults.
      "devics:\n  - {name: m11, ip: 192.168.137.11}\n",
      "device_link: {adress_map: []}\ndevices:\n  - {name: m11, ip: 192.168.137.11}\n",
      "- {name: m11, ip: 192.168.137.11}\n",
  };
  for (const char* text : tables) {
    const auto table = dir / "table.yaml";
    // Opening the file truncates it, so each table replaces the one before.
    std::ofstream(table) << text;
    const std::string command =
        std::string(VELMORA_DEVICE_SIM_EXE) + " --devices " + table.string() + " > /dev/null 2>&1";
    // The result is a wait status, hence the macros. Status 1 exactly tells a refusal from the
    // shell's 127 for a program it cannot find.
    const int status = std::system(command.c_str());
    EXPECT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), 1) << text;
  }
  std::filesystem::remove_all(dir);
}
