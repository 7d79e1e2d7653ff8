// The two-process program: the robot server and the client task manager, each in a process of
// its own, started from here (the client 3 s after the robot server serves); then sleep until
// SIGINT, SIGTERM or SIGHUP. The signal stops the server process (its interrupt: servos off) and
// then the client process, each killed only if it has not ended within its grace period, and the
// program ends with status 0, or 1 when the server process may have left servos on (a device did
// not confirm servo off, or a signal ended it). A signal during the start-up also stops whichever
// process is already up, and ends the program with 128 + the signal's number. A process that ends
// on its own (the server before serving: it says which configuration and why) stops the other and
// ends the program with status 1.
//
//   velmora-qvx-zenoh [--config config.yaml] [--log-level info]
#include <cstdio>
#include <exception>
#include <optional>
#include <string>

#include "velmora_core/logger.hpp"
#include "velmora_qvx/zenoh/zd_main_zenoh_client.hpp"
#include "velmora_qvx/zenoh/zd_main_zenoh_server.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace {

using namespace std::chrono_literals;
namespace zenoh = velmora_qvx::zenoh;
using zenoh::ServerProcess;

int main_zenoh(const zenoh::ServerArgs& args, const zenoh::ParentSignals& signals) {
  auto& logger = velmora_core::Logger::instance();
  (void)velmora_robot_descriptions::find_robot_description("QV1T1");
  logger.print_info("Process main start...");
  for (const char* line :
       {"#################################",
        "The program will start as follows:", "1. Start the server process.",
        "2. Start the client process.", "3. The main program will sleep.",
        "If everything goes well, you can see 'You can start playing with the robot right now.'",
        "(Message will be shown for 3 seconds.)", "#################################"}) {
    logger.print_info(line);
  }
  const auto pause = [&](std::chrono::milliseconds duration) {
    return zenoh::wait_for_signal(signals.fd(), duration);
  };
  if (const auto signal = pause(3s)) return 128 + *signal;

  std::optional<ServerProcess> process_server_handler;
  std::optional<ServerProcess> process_client_handler;
  // Stops what is up, server first, so the server switches the servos off. False when the
  // server process may have left servos on (it named a device that did not confirm servo off,
  // or a signal ended it).
  const auto stop_children = [&] {
    bool servos_off = true;
    if (process_server_handler) {
      if (const int status = process_server_handler->stop(); zenoh::servos_may_be_on(status)) {
        logger.print_error("server process ended with status " + std::to_string(status) +
                           ": its servos may still be on");
        servos_off = false;
      }
    }
    if (process_client_handler) process_client_handler->stop();
    return servos_off;
  };
  {
    auto [server, start] = zenoh::process_server_init(args, signals.fd());
    process_server_handler.emplace(std::move(server));
    if (start.outcome == zenoh::ServerStart::Outcome::INTERRUPTED) {
      stop_children();
      return 128 + start.value;
    }
    if (start.outcome == zenoh::ServerStart::Outcome::ENDED) {
      logger.print_error("main program: the server process ended with status " +
                         std::to_string(start.value) + " before serving");
      return 1;
    }
  }
  int counter = 3;
  logger.print_info("sleep " + std::to_string(counter) + " seconds to start client process...");
  while (counter > 0) {
    logger.print_info("sleep " + std::to_string(counter) + " seconds...");
    if (const auto signal = pause(1s)) {
      stop_children();
      return 128 + *signal;
    }
    --counter;
  }
  process_client_handler.emplace(zenoh::process_client_init(args));
  if (const auto signal = pause(3s)) {
    stop_children();
    return 128 + *signal;
  }

  logger.print_info("main program sleep...");
  // A process that has already ended is not a robot to play with.
  const auto ended_child = [&]() -> bool {
    for (const auto& [name, child] : {std::pair{"server", &*process_server_handler},
                                      std::pair{"client", &*process_client_handler}}) {
      if (const auto status = child->ended()) {
        logger.print_error(std::string("main program: the ") + name +
                           " process has ended with status " + std::to_string(*status));
        return true;
      }
    }
    return false;
  };
  if (ended_child()) {
    stop_children();
    return 1;
  }
  logger.print_success("You can start playing with the robot right now.");
  try {
    // The server process's end wakes this wait; the client's is looked at every second.
    std::optional<int> signal;
    while (!(signal =
                 zenoh::wait_for_signal(signals.fd(), 1s, {process_server_handler->ended_fd()}))) {
      if (ended_child()) {
        stop_children();
        return 1;
      }
    }
    logger.print_info("main program KeyboardInterrupt...");
    if (!stop_children()) return 1;
  } catch (const std::exception& e) {
    logger.print_error("main program exception: ", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = zenoh::serve_if_server_process(argc, argv)) return *status;
  if (const auto status = zenoh::run_if_client_process(argc, argv)) return *status;
  velmora_core::ProgramOptions app{
      "The robot server and the client task manager in processes of their own, until "
      "Ctrl-C",
      "velmora-qvx-zenoh"};
  zenoh::ServerArgs args;
  if (const auto status = zenoh::parse_server_args(app, args, argc, argv, false)) return *status;
  try {
    const zenoh::ParentSignals signals;
    return main_zenoh(args, signals);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velmora-qvx-zenoh: %s\n", e.what());
    return 1;
  }
}
