// The server-only program: a banner, then the robot server in a process of its own, then sleep
// until interrupted (SIGINT, SIGTERM, SIGHUP); the interrupt stops the server process (servos off)
// and ends the program with status 0, or 1 when the server process may have left servos on (a
// device did not confirm servo off, or a signal ended it).
//
//   velmora-qvx-zenoh-server [--config config.yaml]
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include <chrono>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "velmora_core/logger.hpp"
#include "velmora_qvx/zenoh/zd_main_zenoh_server.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace {

int g_wake[2] = {-1, -1};
void on_interrupt(int) {
  const char c = 's';
  (void)!write(g_wake[1], &c, 1);
}

int main_zenoh_server(int argc, char** argv) {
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
  std::this_thread::sleep_for(std::chrono::seconds(3));
  auto process_server_handler = velmora_qvx::zenoh::process_server_init(argc, argv);
  logger.print_info("main program sleep...");
  logger.print_success("You can start playing with the robot right now.");
  try {
    char c = 0;
    while (read(g_wake[0], &c, 1) < 0) {
    }
    logger.print_info("main program KeyboardInterrupt...");
    // A server process that failed to start never switched a servo on; one that could not
    // confirm servo off (it named the devices) or was ended by a signal may have left some on.
    if (const int status = process_server_handler.stop();
        velmora_qvx::zenoh::servos_may_be_on(status)) {
      logger.print_error("server process ended with status ", status,
                         ": its servos may still be on");
      return 1;
    }
  } catch (const std::exception& e) {
    logger.print_error("main program exception: ", e.what());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], velmora_qvx::zenoh::kServerProcessFlag) == 0) {
    velmora_qvx::zenoh::ServerArgs args;
    for (int i = 2; i + 1 < argc; ++i) {
      if (std::strcmp(argv[i], "--config") == 0) args.config = argv[i + 1];
    }
    try {
      return velmora_qvx::zenoh::process_server(args);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "server process: %s\n", e.what());
      return 1;
    }
  }
  if (pipe(g_wake) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  return main_zenoh_server(argc, argv);
}
