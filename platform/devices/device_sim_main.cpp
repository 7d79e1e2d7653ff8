// velmora-device-sim: runs simulated smart devices on loopback until interrupted.
//
//   velmora-device-sim --devices table.yaml [--config robot.yaml]
//
// The device table is the `devices` list of the table file; the address map and the
// broadcast address come from the `device_link` section of the configuration (or of the
// table file when no configuration is given).
#include <csignal>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include "devices/device_simulator.hpp"
#include "velmora_core/program_options.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/base/structured_logger.hpp"
#include "velmora_qvx/sdk/velmora_works/log.hpp"
#include "velmora_qvx/sdk/velmora_works/settings_yaml.hpp"
#include "velmora_qvx/sdk/velmora_works/yaml_fields.hpp"

namespace vw = velmora_qvx::sdk::velmora_works;

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{"Simulated smart actuators and absolute encoders on loopback"};
  std::string table_path;
  std::string config_path;
  bool verbose = false;
  app.add_option("--devices", table_path, "YAML file with the `devices` table")->required();
  app.add_option("--config", config_path, "configuration with the `device_link` section");
  app.add_flag("-v,--verbose", verbose, "log every datagram");
  // The level goes to the structured logger below, not to the framework's console.
  std::string level = "info";
  velmora_core::add_log_level_option(app, level);
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;
  // The simulator's lines go through the process's one structured logger, like the device
  // link it shares its sockets with.
  velmora_qvx::base::StructuredLogger::instance().add_stdout(
      ::isatty(::fileno(stdout)) == 1, "[%Y-%m-%d %H:%M:%S.%e] [%n] [%^%*%$] %v",
      verbose ? "TRACE" : level);
  velmora_qvx::base::StructuredLogger::instance().set_process_id("velmora-device-sim");

  try {
    const YAML::Node table = vw::load_yaml_file(table_path);
    if (!table.IsMap()) {
      throw std::invalid_argument(table_path + ": the top level must be a mapping of sections");
    }
    vw::YamlFields sections(table, table_path);
    const YAML::Node devices = sections.node("devices");
    const YAML::Node own_link = sections.node("device_link");
    sections.refuse_unknown_keys();
    const auto link = config_path.empty() ? vw::device_link_settings_from_yaml(own_link, table_path)
                                          : vw::device_link_settings_from_file(config_path);
    const auto profiles = velmora_devices::device_table_from_yaml(devices, table_path);

    velmora_devices::SimulatorOptions options;
    options.address_map = link.address_map;
    options.broadcast_ip = link.broadcast_ip;
    options.discovery_port = link.discovery_port;
    velmora_devices::DeviceSimulator sim(profiles, options);

    // Signals are taken by sigwait below, not by whichever thread they happen to hit.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    sim.start();
    for (const auto& name : sim.names()) {
      vw::log::info("{} ({}) at {} on {}", name, sim.profile(name).type, sim.profile(name).ip,
                    sim.wire_ip(name));
    }
    vw::log::info("{} devices; discovery at {}:{}", sim.names().size(), sim.wire_broadcast_ip(),
                  options.discovery_port);
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
    vw::log::info("stopping on signal {}", signal);
    sim.stop();
  } catch (const std::exception& e) {
    vw::log::error("velmora-device-sim: {}", velmora_qvx::base::log_text(e.what()));
    return 1;
  }
  return 0;
}
