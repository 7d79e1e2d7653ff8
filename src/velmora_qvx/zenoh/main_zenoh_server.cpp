// The server-only program: a banner, then the robot server in a process of its own, then sleep
// until interrupted (SIGINT, SIGTERM, SIGHUP); the interrupt stops the server process (servos off)
// and ends the program with status 0, or 1 when the server process may have left servos on (a
// device did not confirm servo off, or a signal ended it).
//
//   velmora-qvx-zenoh-server [--config config.yaml] [--listen ENDPOINT] [--log-level info]
//
// The configuration is checked whole before the banner: a fault ends the program with status 1
// and one line naming the file, the key and what was expected. "You can start playing with the
// robot right now." comes only once the robot server serves. A server process that ends before
// (it says why: a listen endpoint in use, a robot that cannot be built) or while serving ends
// the program with status 1; a signal during the start-up stops the server process and ends the
// program with 128 + the signal's number.
#include <cstdio>
#include <exception>
#include <string>

#include "velmora_core/logger.hpp"
#include "velmora_qvx/zenoh/zd_main_zenoh_server.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace {

using namespace std::chrono_literals;
namespace zenoh = velmora_qvx::zenoh;

int main_zenoh_server(const zenoh::ServerArgs& args, const zenoh::ParentSignals& signals) {
  auto& logger = velmora_core::Logger::instance();
  (void)velmora_robot_descriptions::find_robot_description("QV1T1");
  logger.print_info("Process main start...");
  for (const char* line :
       {"#################################", "The program will start as follows:",
        "1. Start the server process.", "2. The main program will sleep.",
        "If everything goes well, you can see 'You can start playing with the robot right now.'",
        "(Message will be shown for 3 seconds.)", "#################################"}) {
    logger.print_info(line);
  }
  if (const auto signal = zenoh::wait_for_signal(signals.fd(), 3s)) return 128 + *signal;

  auto [process_server_handler, start] = zenoh::process_server_init(args, signals.fd());
  if (const auto status = zenoh::start_failure_status("server", start)) {
    process_server_handler.stop();
    return *status;
  }
  logger.print_info("main program sleep...");
  logger.print_success("You can start playing with the robot right now.");
  try {
    const auto signal =
        zenoh::wait_for_signal(signals.fd(), std::nullopt, {process_server_handler.ended_fd()});
    if (!signal) {
      const int status = process_server_handler.stop();
      logger.print_error("main program: the server process has ended with status " +
                         std::to_string(status));
      return 1;
    }
    logger.print_info("main program KeyboardInterrupt...");
    // A server process that could not confirm servo off (it named the devices) or was ended by
    // a signal may have left some on.
    if (!zenoh::stop_server_process(process_server_handler)) return 1;
  } catch (const std::exception& e) {
    zenoh::log_main_program_exception(e);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = zenoh::serve_if_server_process(argc, argv)) return *status;
  constexpr const char* kName = "velmora-qvx-zenoh-server";
  velmora_core::ProgramOptions app{zenoh::kProgramDescription, kName};
  zenoh::ServerArgs args;
  if (const auto status = zenoh::parse_server_args(app, args, argc, argv, true)) return *status;
  if (!zenoh::checked_configuration(kName, args)) return 1;
  try {
    const zenoh::ParentSignals signals;
    return main_zenoh_server(args, signals);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kName, zenoh::error_text(e).c_str());
    return 1;
  }
}
