// The two-process program: the robot server and the client task manager, each in a process of
// its own, started from here with a pause between them; then sleep until SIGINT, SIGTERM or
// SIGHUP. The signal stops the server process (its interrupt: servos off) and then the client
// process, each killed only if it has not ended within its grace period, and the program ends
// with status 0, or 1 when the server process may have left servos on (a device did not confirm
// servo off, or a signal ended it). A signal during the start-up also stops whichever process is
// already up, and ends the program with 128 + the signal's number.
//
//   velmora-qvx-zenoh [--config config.yaml]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "velmora_core/logger.hpp"
#include "velmora_qvx/zenoh/zd_main_zenoh_client.hpp"
#include "velmora_qvx/zenoh/zd_main_zenoh_server.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace {

using namespace std::chrono_literals;
using velmora_qvx::zenoh::ServerProcess;

int g_signals[2] = {-1, -1};
void on_signal(int signal) {
  const char c = static_cast<char>(signal);
  (void)!write(g_signals[1], &c, 1);
}

// Waits `duration`; the signal that came meanwhile, if any.
std::optional<int> pause(std::chrono::milliseconds duration) {
  pollfd p{g_signals[0], POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    const int rc = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (rc > 0) {
      char c = 0;
      if (::read(g_signals[0], &c, 1) == 1) return static_cast<int>(c);
    }
    if (rc == 0 || (rc < 0 && errno != EINTR)) return std::nullopt;
  }
}

// A child that has already ended, for the closing lines: its status, or none while it runs.
std::optional<int> ended(const ServerProcess& child) {
  // Looked at without reaping it, so stopping it later still waits for it as usual.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0) {
    return std::nullopt;
  }
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

int main_zenoh(int argc, char** argv) {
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
  if (const auto signal = pause(3s)) return 128 + *signal;

  std::optional<ServerProcess> process_server_handler;
  std::optional<ServerProcess> process_client_handler;
  // Stops what is up, server first, so the server switches the servos off. False when the
  // server process may have left servos on (it named a device that did not confirm servo off,
  // or a signal ended it).
  const auto stop_children = [&] {
    bool servos_off = true;
    if (process_server_handler) {
      if (const int status = process_server_handler->stop();
          velmora_qvx::zenoh::servos_may_be_on(status)) {
        logger.print_error("server process ended with status ", status,
                           ": its servos may still be on");
        servos_off = false;
      }
    }
    if (process_client_handler) process_client_handler->stop();
    return servos_off;
  };
  process_server_handler.emplace(velmora_qvx::zenoh::process_server_init(argc, argv));
  if (const auto signal = pause(0ms)) {
    stop_children();
    return 128 + *signal;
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
  process_client_handler.emplace(velmora_qvx::zenoh::process_client_init(argc, argv));
  if (const auto signal = pause(0ms)) {
    stop_children();
    return 128 + *signal;
  }

  logger.print_info("main program sleep...");
  // A process that has already ended is not a robot to play with.
  bool up = true;
  for (const auto& [name, child] : {std::pair{"server", &*process_server_handler},
                                    std::pair{"client", &*process_client_handler}}) {
    if (const auto status = ended(*child)) {
      logger.print_error(std::string("main program: the ") + name +
                         " process has ended with status " + std::to_string(*status));
      up = false;
    }
  }
  if (up) logger.print_success("You can start playing with the robot right now.");
  try {
    std::optional<int> signal;
    while (!(signal = pause(9999s))) {
    }
    logger.print_info("main program KeyboardInterrupt...");
    if (!stop_children()) return 1;
  } catch (const std::exception& e) {
    logger.print_error("main program exception: ", e.what());
    return 1;
  }
  return 0;
}

// A child of this program ends with it: when the parent goes, even by SIGKILL, the child gets
// the interrupt (the server then switches the servos off).
void end_with_parent() {
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGINT);
  if (::getppid() != parent) ::raise(SIGINT);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], velmora_qvx::zenoh::kServerProcessFlag) == 0) {
    end_with_parent();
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
  if (argc >= 2 && std::strcmp(argv[1], velmora_qvx::zenoh::kClientProcessFlag) == 0) {
    end_with_parent();
    try {
      return velmora_qvx::zenoh::process_client(argc - 1, argv + 1);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "client process: %s\n", e.what());
      return 1;
    }
  }
  if (::pipe2(g_signals, O_CLOEXEC) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) sigaction(signal, &action, nullptr);
  return main_zenoh(argc, argv);
}
