// velmora-qvx-main: the robot's control in one process, from one configuration file.
//
//   velmora-qvx-main --config config/qv1_t1.yaml
//
// Runs until Ctrl-C (SIGTERM, SIGHUP), then switches the servos off and exits with status 0 once
// every actuator confirmed it (255, naming those that did not, otherwise). A
// start-up that cannot go on (no robot for the configured name and mechanism, an encoder that
// does not answer, a robot without home calibration) exits with status 255 and says why.
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/main/main.hpp"

int main(int argc, char** argv) {
  CLI::App app{"The robot's control loop in one process"};
  std::string config_path;
  app.add_option("--config", config_path, "robot configuration (YAML)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e) == 0 ? 0 : 2;
  }

  using velmora_core::FunctionResult;
  try {
    if (!config_path.empty()) velmora_core::gl_config().load_file(config_path);
    const FunctionResult result = velmora_qvx::main::main();
    return result == FunctionResult::SUCCESS ? 0 : 255;
  } catch (const std::exception& e) {
    velmora_core::Logger::instance().print_error("main program start-up ended: " +
                                                 velmora_qvx::base::log_text(e.what()));
    return 255;
  }
}
