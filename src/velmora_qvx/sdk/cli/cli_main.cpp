// velmora-qvx: the robot server and the operator's commands on a running one.
//
//   velmora-qvx run CONFIG [--namespace NS] [--freq 400] [--listen ENDPOINT] [--verbose]
//   velmora-qvx enable|disable|calibrate|states [--namespace NS] [--ip localhost] [--port 7447]
//
// `velmora-qvx --help` and `velmora-qvx COMMAND --help` say the rest.
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

#include "velmora_qvx/sdk/cli/cli.hpp"
#include "velmora_qvx/sdk/cli/cli_backend.hpp"

namespace {

std::atomic<bool> g_interrupted{false};

void on_interrupt(int) { g_interrupted = true; }

int terminal_width() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmora_qvx::sdk::cli;
  Console console{std::cout, std::cerr};
  console.out_is_terminal = ::isatty(STDOUT_FILENO) == 1;
  console.err_is_terminal = ::isatty(STDERR_FILENO) == 1;
  console.width = terminal_width();
  console.interrupted = &g_interrupted;
  console.catch_interrupts = [] {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
  };
  const auto backend = make_robot_backend();
  return run_cli(argc, argv, *backend, console);
}
