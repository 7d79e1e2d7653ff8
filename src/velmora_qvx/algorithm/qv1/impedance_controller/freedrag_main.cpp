// velmora-freedrag: free drag of the QV1 upper body from a client process. Connects to a running
// robot server, switches the waist and arms into gravity compensation and runs 5 ms steps until
// interrupted (Ctrl-C, SIGTERM, SIGHUP) or, with --seconds, for that long. Whichever way it ends,
// the robot is put back first: position hold at the measured posture, the server's gains and modes
// as they were before.
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "velmora_core/program_options.hpp"
#include "velmora_qvx/algorithm/qv1/impedance_controller/freedrag_robot_client.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx_client/robot_client.hpp"

namespace {

using velmora_qvx::algorithm::qv1::FreeDrag;
using velmora_qvx::algorithm::qv1::FreeDragRobotClient;
using velmora_qvx_client::RobotClient;

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_signal(int) { g_stop.store(true); }

// The robot_config section: the file's own section when it has one, else the whole file.
YAML::Node robot_config_section(const std::string& path) {
  const YAML::Node file = YAML::LoadFile(path);
  if (file.IsMap() && file["robot_config"]) return file["robot_config"];
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{
      "Free drag of the QV1 upper body through a running robot server"};
  std::string config_path;
  velmora_qvx_client::RobotClientSettings settings;
  double seconds = 0.0;
  app.add_option("--config", config_path,
                 "YAML file with the robot_config section (or the section itself)")
      ->required();
  app.add_option("--namespace", settings.namespace_, "Key namespace of the robot server");
  app.add_option("--server-ip", settings.server_ip, "Address of the robot server")
      ->capture_default_str();
  app.add_option("--port", settings.port, "TCP port of the robot server")->capture_default_str();
  app.add_option("--seconds", seconds, "Stop after this many seconds (0: until interrupted)")
      ->check(velmora_core::non_negative_number());
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  // A hang-up would otherwise end the program with the arms left on their last currents.
  sigaction(SIGHUP, &action, nullptr);

  try {
    RobotClient client(settings);
    if (!client.wait_for_states(std::chrono::seconds(5))) {
      std::cerr << "No joint states from the robot server\n";
      return 1;
    }
    FreeDrag drag(robot_config_section(config_path), std::make_unique<FreeDragRobotClient>(client));
    std::cout << "Free drag on: move the upper body by hand; Ctrl-C ends it" << std::endl;
    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::duration<double>(seconds);
    while (!g_stop.load()) {
      if (seconds > 0.0 && std::chrono::steady_clock::now() - start >= limit) break;
      drag.run();
    }
    drag.release();
    std::cout << "Free drag off: the robot holds its posture with its own gains and modes"
              << std::endl;
  } catch (const std::exception& e) {
    // Leaving already put the robot back where it could (FreeDrag's destructor).
    std::cerr << "velmora-freedrag: " << velmora_qvx::base::log_text(e.what()) << "\n";
    return 1;
  }
  return 0;
}
