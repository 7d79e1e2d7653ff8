// Starting the system's main programs from a script.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora_qvx::demo {

// Runs the single-process control program in the calling thread and returns when it has
// ended (Ctrl-C), whatever its result. The program reads the configuration already loaded.
void test_main_app();

// A program and its arguments.
struct ProgramCall {
  std::string program;
  std::vector<std::string> args;
};

// What test_main_zenoh_app starts, and how it waits (`pause` returns false when a stop was
// requested meanwhile; empty: a real sleep).
struct ZenohAppLaunch {
  ProgramCall main_program;  // the two-process program
  ProgramCall test_peer;     // the publish/subscribe test peer of the client's task keys
  double start_wait_s = 20.0;
  std::function<bool(double seconds)> pause;
};

// The processes test_main_zenoh_app leaves running.
struct ZenohAppProcesses {
  pid_t main_program = -1;
  std::optional<pid_t> process_app_handler;  // the test peer, once started
};

// Starts the two-process program, waits `start_wait_s`, counts down 3 s in log lines ("sleep 3
// seconds to start app process...", then "sleep N seconds..." for 3, 2, 1), starts the test
// peer, waits 3 s and returns; neither child is stopped or waited for here. Throws
// std::runtime_error when a program cannot be started and DemoInterrupted when `pause` reports
// a stop; `started` then still names what is running.
void test_main_zenoh_app(const ZenohAppLaunch& launch, ZenohAppProcesses& started);

// Starts `call` as a child process (no shell). Throws std::runtime_error when it cannot.
pid_t spawn_program(const ProgramCall& call);

}  // namespace velmora_qvx::demo
