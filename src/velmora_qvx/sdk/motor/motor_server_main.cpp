// velmora-qvx-motor: runs the motor service until interrupted. It discovers the devices once
// at start (unless told not to), polls them and answers the motor queries.
//
//   velmora-qvx-motor [--config robot.yaml [--simulate]] [--listen tcp/127.0.0.1:7450]
//                     [--no-scouting] ...
//
// The configuration's `device_link` section gives the address map, bind address and discovery
// endpoint, so the service can run against simulated devices on 127.0.0.x. --simulate starts the
// simulated devices of the robot the configuration selects on a free loopback subnet and serves
// them instead. zenoh's defaults (a listener on every interface, multicast scouting) hold on the
// robot; with every device on loopback the service listens on tcp/127.0.0.1:7450 unless --listen
// names endpoints, and scouts nothing. Its
// `robot.realtime`, `robot.realtime_priority` and `robot.realtime_lock_memory` put the polling
// thread under real-time scheduling (off by default).
#include <signal.h>

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "devices/loopback_segment.hpp"
#include "velmora_core/config.hpp"
#include "velmora_core/control_system.hpp"
#include "velmora_core/program_options.hpp"
#include "velmora_qvx/robot/zd_robot_simulated_devices.hpp"
#include "velmora_qvx/sdk/core/logger.hpp"
#include "velmora_qvx/sdk/motor/motor_server.hpp"
#include "velmora_qvx/sdk/velmora_works/settings.hpp"
#include "velmora_qvx/sdk/velmora_works/settings_yaml.hpp"

namespace {

// As JSON text, so a quote in an endpoint cannot end the list.
std::string json5_list(const std::vector<std::string>& items) {
  return nlohmann::json(items).dump();
}

// Where the service listens on a machine whose devices are all on loopback (simulated), unless
// --listen says otherwise: zenoh's own default is a port of every interface.
constexpr const char* kLoopbackListen = "tcp/127.0.0.1:7450";

}  // namespace

int main(int argc, char** argv) {
  using velmora_qvx::sdk::motor::MotorServer;
  using velmora_qvx::sdk::motor::MotorServerSettings;

  velmora_core::ProgramOptions app{"Motor service: every smart device as a motor over zenoh"};
  std::string config_path;
  std::vector<std::string> listen, connect, zenoh_entries;
  bool no_scouting = false, no_discover = false, simulate = false;
  MotorServerSettings settings;
  std::string level = "INFO";
  auto* config_option =
      app.add_option("--config", config_path, "YAML configuration with a device_link section");
  app.add_flag("--simulate", simulate,
               "serve the simulated devices of the configuration's robot, on loopback")
      ->needs(config_option);
  app.add_option("--prefix", settings.prefix, "Leading part of every key")->capture_default_str();
  app.add_option("--listen", listen,
                 "zenoh endpoint to listen on (repeatable; default: zenoh's, or "
                 "tcp/127.0.0.1:7450 when every device is on loopback)");
  app.add_option("--connect", connect, "zenoh endpoint to connect to (repeatable)");
  app.add_flag("--no-scouting", no_scouting, "Turn multicast scouting and gossip off");
  app.add_option("--zenoh", zenoh_entries, "Further zenoh setting KEY=JSON5 (repeatable)");
  app.add_option("--motor-id-prefix", settings.motor_id_prefix,
                 "Device address = prefix + motor id")
      ->capture_default_str();
  app.add_option("--socket-timeout", settings.socket_timeout_s,
                 "Longest wait for a device's answer, s")
      ->capture_default_str();
  app.add_option("--poll-pause", settings.poll_pause_s, "Pause after each polling pass, s")
      ->capture_default_str();
  app.add_flag("--no-discover", no_discover, "Do not discover the devices at start");
  app.add_option("--log-level", level, "Lowest level written")->capture_default_str();
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;

  // Blocked before any thread exists, so every thread inherits the mask and sigwait gets them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);  // the terminal went away
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto& logger = velmora_qvx::sdk::Logger::instance();
  velmora_devices::LoopbackSegment segment;
  try {
    logger.set_level(level);

    if (!config_path.empty()) {
      settings.device_link =
          velmora_qvx::sdk::velmora_works::device_link_settings_from_file(config_path);
      // The same file's robot.realtime* settings govern the polling thread, as they govern
      // every program's loop.
      velmora_core::gl_config().load_file(config_path);
      velmora_core::ControlSystem::get().read_periods();
    }
    if (simulate) {
      segment = velmora_devices::start_loopback_segment(
          velmora_qvx::robot::selected_robot_simulated_devices(
              velmora_core::gl_config().parameters()));
      settings.device_link = segment.link;
    }
    settings.on_polling_thread = [] {
      velmora_core::ControlSystem::get().enter_realtime("motor polling");
    };
    // Devices on loopback are a robot simulated on this machine: nothing of the service needs to
    // be reached from elsewhere, so neither zenoh's listener nor its scouting leaves loopback
    // unless the command line says so.
    if (simulate ||
        velmora_qvx::sdk::velmora_works::sends_every_device_to_loopback(settings.device_link)) {
      if (listen.empty()) listen.push_back(kLoopbackListen);
      no_scouting = true;
    }
    if (!listen.empty()) settings.zenoh_config.push_back({"listen/endpoints", json5_list(listen)});
    if (!connect.empty()) {
      settings.zenoh_config.push_back({"connect/endpoints", json5_list(connect)});
    }
    if (no_scouting) {
      settings.zenoh_config.push_back({"scouting/multicast/enabled", "false"});
      settings.zenoh_config.push_back({"scouting/gossip/enabled", "false"});
    }
    for (const auto& entry : zenoh_entries) {
      const auto eq = entry.find('=');
      if (eq == std::string::npos) throw std::invalid_argument("--zenoh expects KEY=JSON5");
      settings.zenoh_config.push_back({entry.substr(0, eq), entry.substr(eq + 1)});
    }

    MotorServer server(settings);
    if (!no_discover) server.discover();
    server.start();
    logger.info(fmt::format("Motor service ready: {} devices under {}/motor/",
                            server.discovered_servers().size(), server.prefix()));
    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.stop();
    if (segment.sim) segment.sim->stop();
    return 0;
  } catch (const std::exception& e) {
    logger.error(fmt::format("Motor service failed: {}", e.what()));
    if (segment.sim) segment.sim->stop();
    return 1;
  }
}
