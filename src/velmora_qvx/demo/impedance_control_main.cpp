// velmora-demo-impedance-control: upper-body impedance and gravity-compensation demonstrations
// through a running robot server (loopback by default). Without --demo it holds the measured
// upper-body pose under gravity compensation 10000 times, then disables the robot. Ctrl-C ends
// any demonstration where it is; free drag puts the robot's gains and modes back first.
#include <yaml-cpp/yaml.h>

#include <atomic>
#include <csignal>
#include <iostream>
#include <string>

#include "velmora_core/program_options.hpp"
#include "velmora_qvx/algorithm/qv1/impedance_controller/freedrag.hpp"
#include "velmora_qvx/algorithm/qv1/impedance_controller/freedrag_robot_client.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/demo/impedance_demos.hpp"
#include "velmora_qvx_client/robot_client.hpp"

namespace {

std::atomic<bool> g_stop{false};
// A signal handler may use an atomic only if it is lock-free; with a lock inside, a signal that
// interrupts the lock's holder could deadlock. The build fails on a platform where that would be
// the case.
static_assert(std::atomic<bool>::is_always_lock_free);

// Only raises the flag. The demonstrations poll it through check_stop(), which throws
// DemoInterrupted, so the unwinding happens in ordinary code and not inside the handler.
extern "C" void on_signal(int) { g_stop.store(true); }

// The robot_config section: the file's own section when it has one, else the whole file.
YAML::Node robot_config_section(const std::string& path) {
  // LoadFile throws on a missing or malformed file, which main reports with status 1. IsMap() is
  // asked before the key lookup, so a file holding a list or a single value is passed on whole.
  const YAML::Node file = YAML::LoadFile(path);
  if (file.IsMap() && file["robot_config"]) return file["robot_config"];
  return file;
}

}  // namespace

int main(int argc, char** argv) {
  namespace demo = velmora_qvx::demo;
  velmora_core::ProgramOptions app{
      "Impedance and gravity-compensation demonstrations through a robot server"};
  std::string which = "zero_gravity";
  std::string config_path = "config/customize/config_freedrag_test.yaml";
  velmora_qvx_client::RobotClientSettings settings;
  settings.server_ip = "127.0.0.1";
  app.add_option("--demo", which, "Demonstration to run")
      ->check(velmora_core::is_member(
          {"zero_gravity", "impedance_control", "server_impedance_control"}))
      ->capture_default_str();
  app.add_option("--config", config_path,
                 "Free drag's YAML file (robot_config section), for impedance_control")
      ->capture_default_str();
  app.add_option("--namespace", settings.namespace_, "Key namespace of the robot server");
  app.add_option("--server-ip", settings.server_ip, "Address of the robot server")
      ->capture_default_str();
  app.add_option("--port", settings.port, "TCP port of the robot server")->capture_default_str();
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;

  // The empty braces zero sa_flags, so SA_RESTART is off and a blocking system call hit by the
  // signal can return early instead of resuming.
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  demo::DemoContext context;
  context.stop_requested = [] { return g_stop.load(); };
  try {
    velmora_qvx_client::RobotClient client(settings);
    // No demonstration begins before states have arrived; after 5 s without them the program gives
    // up with status 1.
    if (!client.wait_for_states(std::chrono::seconds(5))) {
      std::cerr << "No joint states from the robot server\n";
      return 1;
    }
    if (which == "impedance_control") {
      // Declared after client, whose reference its adapter is given, so drag is destroyed first
      // and the client still exists during its teardown, also when an interrupt unwinds this
      // scope.
      velmora_qvx::algorithm::qv1::FreeDrag drag(
          robot_config_section(config_path),
          std::make_unique<velmora_qvx::algorithm::qv1::FreeDragRobotClient>(client));
      demo::test_impedance_control(drag, context);
    } else {
      demo::RobotClientDemoRobot robot(client);
      if (which == "server_impedance_control") {
        demo::test_server_impedance_control(robot, context);
      } else {
        // The option check admits three names, so what reaches this branch is zero_gravity, the
        // default.
        demo::test_zero_gravity(robot, context);
      }
    }
  } catch (const demo::DemoInterrupted&) {
    // DemoInterrupted derives from std::runtime_error, so its handler has to stand before the
    // std::exception one; otherwise a requested stop would be reported as an error with status 1.
    std::cout.flush();
    std::cerr << "velmora-demo-impedance-control: interrupted\n";
    // 130 is the shell convention for an end by Ctrl-C, 128 plus signal number 2; SIGTERM takes
    // the same path and gives the same status.
    return 130;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "velmora-demo-impedance-control: " << velmora_qvx::base::log_text(e.what())
              << "\n";
    return 1;
  }
  return 0;
}
