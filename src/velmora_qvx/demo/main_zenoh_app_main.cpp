// velmora-demo-main-zenoh-app: the two-process program started from a script, with the test peer
// of the client's task keys started 23 s later. By default everything runs on loopback: the
// QV1 T1's simulated devices (velmora-qv1-devices) on the configuration's address map, the
// two-process program on the same configuration, the test peer connecting to the client's
// session on 127.0.0.1. The launcher then waits for the two-process program; Ctrl-C (or
// SIGTERM) reaches it (it stops its server, servos off, and its client), then the test peer and
// the devices are stopped and waited for. Exits with the two-process program's status.
// --stand-in-networks is passed on to the two-process program, whose client then runs its
// walking tasks on networks it makes (without trained networks it refuses to start).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velmora_core/program_options.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/demo/impedance_demos.hpp"
#include "velmora_qvx/demo/launch_scripts.hpp"

namespace {

namespace demo = velmora_qvx::demo;

std::atomic<bool> g_stop{false};
static_assert(std::atomic<bool>::is_always_lock_free);
extern "C" void on_signal(int) { g_stop.store(true); }

// Sleeps up to `seconds`; false as soon as a stop is requested.
bool pause_unless_stopped(double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (g_stop.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !g_stop.load();
}

// Exit status of `pid` (128 + signal), waiting for it; a stop request meanwhile is passed on
// to it as an interrupt, once.
int wait_passing_stop(pid_t pid) {
  bool passed = false;
  for (;;) {
    int raw = 0;
    const pid_t r = ::waitpid(pid, &raw, WNOHANG);
    if (r == pid) return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    if (r < 0) return 1;
    if (g_stop.load() && !passed) {
      ::kill(pid, SIGINT);
      passed = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Interrupts `pid` and waits for it; killed if it has not ended within `grace_s`.
void stop(pid_t pid, double grace_s) {
  ::kill(pid, SIGINT);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_s);
  int raw = 0;
  while (::waitpid(pid, &raw, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &raw, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  velmora_core::ProgramOptions app{
      "The two-process program and its task-key test peer, on loopback by default"};
  std::string config = VELMORA_DEMO_DEFAULT_CONFIG;
  std::string main_program = VELMORA_DEMO_ZENOH_PROGRAM;
  std::string peer_program = VELMORA_DEMO_ZENOH_APP_PROGRAM;
  std::string devices_program = VELMORA_DEMO_DEVICES_PROGRAM;
  std::string peer_connect = "tcp/127.0.0.1:7448";
  bool no_devices = false;
  bool stand_in_networks = false;
  app.add_option("--config", config, "robot configuration of the two-process program")
      ->capture_default_str();
  app.add_option("--peer-connect", peer_connect, "the client's task-key session, for the peer")
      ->capture_default_str();
  app.add_flag("--no-simulated-devices", no_devices,
               "do not start velmora-qv1-devices (the configuration reaches devices of its own)");
  app.add_flag(
      "--stand-in-networks", stand_in_networks,
      "passed on to the two-process program: its walking tasks run on networks it makes "
      "(the walkers command their default poses and do not balance) instead of trained ones");
  app.add_option("--zenoh-program", main_program)->capture_default_str();
  app.add_option("--peer-program", peer_program)->capture_default_str();
  app.add_option("--devices-program", devices_program)->capture_default_str();
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return *status;

  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &action, nullptr);

  std::vector<std::string> main_arguments{"--config", config};
  if (stand_in_networks) main_arguments.emplace_back("--stand-in-networks");

  std::optional<pid_t> devices;
  demo::ZenohAppProcesses started;
  int status = 1;
  try {
    if (!no_devices) devices = demo::spawn_program({devices_program, {"--config", config}});
    demo::test_main_zenoh_app({.main_program = {main_program, main_arguments},
                               .test_peer = {peer_program, {"--connect", peer_connect}},
                               .start_wait_s = 20.0,
                               .pause = pause_unless_stopped},
                              started);
  } catch (const demo::DemoInterrupted&) {
  } catch (const std::exception& e) {
    std::cerr << "velmora-demo-main-zenoh-app: " << velmora_qvx::base::log_text(e.what()) << "\n";
    g_stop.store(true);
  }
  if (started.main_program > 0) status = wait_passing_stop(started.main_program);
  if (started.process_app_handler) stop(*started.process_app_handler, 5.0);
  if (devices) stop(*devices, 5.0);
  return status;
}
