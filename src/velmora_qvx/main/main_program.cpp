// velmora-qvx-main: the robot's control in one process, from one configuration file.
//
//   velmora-qvx-main --config config/qv1_t1.yaml [--simulate] [--log-level info]
//
// --simulate starts the simulated devices of the robot the configuration selects on a free
// loopback subnet and talks to them; otherwise the configuration's device link is used.
// Runs until Ctrl-C (SIGTERM, SIGHUP), then switches the servos off and exits with status 0 once
// every actuator confirmed it (255, naming those that did not, otherwise). A configuration that
// cannot be read (no such file, not YAML, a section or key the file may not hold) exits with
// status 1 before anything starts, as in every program; a start-up that cannot go on (no robot
// for the configured name and mechanism, an encoder that does not answer, a robot without home
// calibration) exits with status 255 and says why; a wrong argument or no configuration, with
// status 2.
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "devices/loopback_segment.hpp"
#include "velmora_core/config.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_core/program_options.hpp"
#include "velmora_core/zd_device_link.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/main/main.hpp"
#include "velmora_qvx/robot/zd_robot_simulated_devices.hpp"

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{"The robot's control loop in one process", "velmora-qvx-main"};
  std::string config_path;
  bool simulate = false;
  app.add_option("--config", config_path, "robot configuration (YAML)")->required();
  app.add_flag("--simulate", simulate, "run against the robot's simulated devices");
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;
  // A write to an output whose reader has gone (`velmora-qvx-main ... | tee log`, tee ended by the
  // same Ctrl-C) fails instead of ending the program before the servos are off.
  std::signal(SIGPIPE, SIG_IGN);

  using namespace velmora_core;
  try {
    gl_config().load_file(config_path);
  } catch (const std::exception& e) {
    Logger::instance().print_error("main program cannot read its configuration: " +
                                   velmora_qvx::base::log_text(e.what()));
    return 1;
  }
  velmora_devices::LoopbackSegment segment;
  int status = 255;
  try {
    if (simulate) {
      segment = velmora_devices::start_loopback_segment(
          velmora_qvx::robot::selected_robot_simulated_devices(gl_config().parameters()));
      HardwareInterface::get().set_instance(
          std::make_shared<Hardware>(std::make_shared<ZDDeviceLink>(segment.link)));
    }
    const FunctionResult result = velmora_qvx::main::main();
    status = result == FunctionResult::SUCCESS ? 0 : 255;
  } catch (const std::exception& e) {
    Logger::instance().print_error("main program start-up ended: " +
                                   velmora_qvx::base::log_text(e.what()));
  }
  HardwareInterface::get().set_instance(nullptr);
  if (segment.sim) segment.sim->stop();
  return status;
}
