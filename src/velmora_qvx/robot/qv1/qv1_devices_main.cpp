// velmora-qv1-devices: the simulated devices of a QV1 revision, made from its own tables, on
// loopback until interrupted. The configuration names the revision (robot.mechanism), the
// encoder addresses where the revision takes them from there, and the address map that sends
// the robot's addresses to loopback.
//
//   velmora-qv1-devices --config config/qv1_t1.yaml
#include <csignal>
#include <exception>
#include <string>

#include <spdlog/spdlog.h>

#include "devices/device_simulator.hpp"
#include "velmora_core/config.hpp"
#include "velmora_core/program_options.hpp"
#include "velmora_qvx/robot/qv1/qv1_simulated_devices.hpp"
#include "velmora_qvx/sdk/velmora_works/settings_yaml.hpp"

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{"Simulated devices of a QV1 revision on loopback"};
  std::string config_path;
  double encoder_angle_rad = 0.0;
  app.add_option("--config", config_path, "robot configuration (config/qv1_*.yaml)")->required();
  app.add_option("--encoder-angle", encoder_angle_rad, "the encoders' angle, radians");
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;

  try {
    using namespace velmora_qvx::robot::qv1;
    namespace vw = velmora_qvx::sdk::velmora_works;
    velmora_core::gl_config().load_file(config_path);
    const auto parameters = velmora_core::gl_config().parameters();
    const std::string mechanism = parameters.get("robot.mechanism", "");
    const Qv1Revision* revision = qv1_revision(mechanism);
    if (!revision) {
      spdlog::error("velmora-qv1-devices: robot.mechanism names no QV1 revision");
      return 2;
    }
    const auto link = vw::device_link_settings_from_file(config_path);
    velmora_devices::SimulatorOptions options;
    options.address_map = link.address_map;
    options.broadcast_ip = link.broadcast_ip;
    options.discovery_port = link.discovery_port;
    velmora_devices::DeviceSimulator sim(
        qv1_simulated_devices(*revision, parameters, encoder_angle_rad), options);

    // Signals are taken by sigwait below, not by whichever thread they happen to hit.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    sim.start();
    spdlog::info("QV1 {}: {} simulated devices on {}", revision->mechanism, sim.names().size(),
                 sim.wire_broadcast_ip());
    int signal = 0;
    sigwait(&signals, &signal);
    sim.stop();
  } catch (const std::exception& e) {
    spdlog::error("velmora-qv1-devices: {}", e.what());
    return 1;
  }
  return 0;
}
