// velmora-qvx-gamepad: prints the gamepad's snapshot on one line every 10 ms until Ctrl-C.
//
//   velmora-qvx-gamepad [--device /dev/input/event5]
//
// Without --device it reads the first gamepad under /dev/input. With no gamepad (or when the
// pad is unplugged) it says so on standard error and ends with status 1.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "velmora_core/program_options.hpp"
#include "velmora_qvx/sdk/gamepad/gamepad_controller.hpp"
#include "velmora_qvx/sdk/gamepad/gamepad_evdev.hpp"

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

}  // namespace

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{"Print the gamepad's controls until Ctrl-C.",
                                   "velmora-qvx-gamepad"};
  std::string device;
  app.add_option("--device", device, "Event device of the gamepad (default: the first one found)");
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;

  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  using namespace velmora_qvx::sdk;
  GamePad pad(std::make_unique<EvdevGamepadSource>(device));
  pad.start();
  while (!g_interrupted) {
    if (!pad.reading()) {
      const auto error = pad.error();
      std::cerr << "velmora-qvx-gamepad: " << error.value_or("the gamepad reader ended") << '\n';
      return 1;
    }
    std::cout << to_string(pad.read()) << '\n' << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pad.stop();
  return 0;
}
