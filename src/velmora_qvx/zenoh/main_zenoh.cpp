// The two-process program: the robot server and the client task manager, each in a process of
// its own, started from here (the client 3 s after the robot server serves); then sleep until
// SIGINT, SIGTERM or SIGHUP. The signal stops the server process (its interrupt: servos off) and
// then the client process, each killed only if it has not ended within its grace period, and the
// program ends with status 0, or 1 when the server process may have left servos on (a device did
// not confirm servo off, or a signal ended it). A signal during the start-up also stops whichever
// process is already up, and ends the program with 128 + the signal's number. A process that ends
// on its own (the server before serving: it says why) stops the other and ends the program with
// status 1. "You can start playing with the robot right now." comes once both serve: the robot
// server's loop runs and the client's task keys publish.
//
//   velmora-qvx-zenoh [--config config.yaml] [--simulate] [--stand-in-networks]
//                     [--log-level info]
//
// Before its banner the program checks the configuration as the robot server does, the listen
// endpoints of the robot server and of the client's task keys (zenoh_client.session.listen,
// tcp/127.0.0.1:7448 by default), and that the client's walking task will find its trained
// networks (VELMORA_QVX_NETWORKS_DIR or the installation's network directory); any fault ends it
// with status 1 and one line saying what. --stand-in-networks gives the client networks made here
// instead, in a folder that lives as long as the program: zero actors, so the walkers command their
// default poses and do not balance.
//
// Both processes use the namespace VELMORA_QVX_NAMESPACE names, or else the test peer's
// "qv/robot_torvi", so that the client's task keys meet velmora-qvx-zenoh-app's.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "velmora_core/config.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_qvx/algorithm/stand_in_networks.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/zenoh/task_keys.hpp"
#include "velmora_qvx/zenoh/zd_main_zenoh_client.hpp"
#include "velmora_qvx/zenoh/zd_main_zenoh_server.hpp"
#include "velmora_robot_descriptions/robot_descriptions.hpp"

namespace {

using namespace std::chrono_literals;
namespace zenoh = velmora_qvx::zenoh;
using zenoh::ServerProcess;
using zenoh::ServerStart;

constexpr const char* kName = "velmora-qvx-zenoh";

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
    const bool servos_off =
        !process_server_handler || zenoh::stop_server_process(*process_server_handler);
    if (process_client_handler) process_client_handler->stop();
    return servos_off;
  };
  // Each process's start: serving, or the program ends here.
  const auto started = [&](const char* name, const ServerStart& start) {
    const auto status = zenoh::start_failure_status(name, start);
    if (status) stop_children();
    return status;
  };
  {
    auto [server, start] = zenoh::process_server_init(args, signals.fd());
    process_server_handler.emplace(std::move(server));
    if (const auto status = started("server", start)) return *status;
  }
  // From here on a server runs: whatever ends the program stops it, so that it switches the
  // servos off and is waited for.
  try {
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
    {
      auto [client, start] = zenoh::process_client_init(args, signals.fd());
      process_client_handler.emplace(std::move(client));
      if (const auto status = started("client", start)) return *status;
    }

    logger.print_info("main program sleep...");
    // A process that has ended is not a robot to play with.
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
      // Either process's end wakes this wait.
      std::optional<int> signal;
      while (!(signal = zenoh::wait_for_signal(
                   signals.fd(), 1s,
                   {process_server_handler->ended_fd(), process_client_handler->ended_fd()}))) {
        if (ended_child()) {
          stop_children();
          return 1;
        }
      }
      logger.print_info("main program KeyboardInterrupt...");
      if (!stop_children()) return 1;
    } catch (const std::exception& e) {
      zenoh::log_main_program_exception(e);
      stop_children();
      return 1;
    }
  } catch (...) {
    stop_children();
    throw;
  }
  return 0;
}

// The client's task keys can listen where its settings say, or why not (one line on standard
// error): found only by the client process, the fault would end the program once the robot is up.
bool client_endpoints_free(const velmora_qvx::sdk::ServerConfiguration& configuration) {
  try {
    zenoh::read_client_settings(velmora_core::ConfigNode(*configuration.file))
        .session.check_listen_endpoints();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: zenoh_client.session.listen: %s\n", kName,
                 zenoh::error_text(e).c_str());
    return false;
  }
  return true;
}

// The client's trained networks, or why the program cannot start without them (one line on
// standard error).
bool networks_found(const velmora_qvx::sdk::ServerConfiguration& configuration) {
  for (const auto& file :
       zenoh::MainZenohClient::network_files(velmora_core::ConfigNode(*configuration.file))) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
      std::fprintf(stderr,
                   "%s: no trained walking network %s (none ship with the system): give "
                   "--stand-in-networks to run on networks made here, whose walkers command their "
                   "default poses and do not balance\n",
                   kName, velmora_qvx::base::log_text(file.string(), 1024).c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (const auto status = zenoh::serve_if_server_process(argc, argv)) return *status;
  if (const auto status = zenoh::run_if_client_process(argc, argv)) return *status;
  velmora_core::ProgramOptions app{zenoh::kProgramDescription, kName};
  zenoh::ServerArgs args;
  bool stand_in_networks = false;
  app.add_flag("--stand-in-networks", stand_in_networks,
               "run the client's walking tasks on networks made here: zero actors (the walkers "
               "command their default poses and do not balance) instead of trained ones");
  if (const auto status = zenoh::parse_server_args(app, args, argc, argv, false)) return *status;
  const auto configuration = zenoh::checked_configuration(kName, args);
  if (!configuration || !client_endpoints_free(*configuration)) return 1;
  try {
    std::optional<velmora_qvx::algorithm::StandInNetworkFolder> stand_in;
    if (stand_in_networks) {
      // The client process finds them where it looks for trained ones.
      stand_in.emplace();
      ::setenv("VELMORA_QVX_NETWORKS_DIR", stand_in->folder().c_str(), 1);
    } else if (!networks_found(*configuration)) {
      return 1;
    }
    ::setenv("VELMORA_QVX_NAMESPACE", std::string(zenoh::kTestPeerPrefix).c_str(), 0);
    const zenoh::ParentSignals signals;
    return main_zenoh(args, signals);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", kName, zenoh::error_text(e).c_str());
    return 1;
  }
}
