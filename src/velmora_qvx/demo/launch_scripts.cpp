/*
 * Starts programs as child processes and sequences the two-process launch: main program, wait,
 * countdown, test peer, final wait. Each pid goes into the caller's struct as soon as its spawn
 * returns, so an exception from a later wait or spawn does not lose a running child.
 */
#include "velmora_qvx/demo/launch_scripts.hpp"

#include <spawn.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "velmora_core/logger.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/demo/impedance_demos.hpp"
#include "velmora_qvx/main/main.hpp"

extern char** environ;

namespace velmora_qvx::demo {

void test_main_app() { (void)velmora_qvx::main::main(); }

pid_t spawn_program(const ProgramCall& call) {
  std::vector<std::string> text{call.program};
  text.insert(text.end(), call.args.begin(), call.args.end());
  // The pointers refer into the strings of text, which is complete by now: growing it afterwards
  // could move them.
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns its error number, which is why strerror gets rc. It does no PATH search.
  const int rc = ::posix_spawn(&pid, call.program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + base::log_text(call.program) + ": " +
                             std::strerror(rc));
  }
  return pid;
}

void test_main_zenoh_app(const ZenohAppLaunch& launch, ZenohAppProcesses& started) {
  // A false from the callback becomes an exception, which ends the whole sequence from whichever
  // wait it is in.
  const auto pause = [&](double seconds) {
    if (launch.pause) {
      if (!launch.pause(seconds)) throw DemoInterrupted();
    } else {
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    }
  };
  auto& logger = velmora_core::Logger::instance();
  started.main_program = spawn_program(launch.main_program);
  pause(launch.start_wait_s);
  int time_to_sleep = 3;
  logger.print_info("sleep " + std::to_string(time_to_sleep) + " seconds to start app process...");
  while (time_to_sleep > 0) {
    logger.print_info("sleep " + std::to_string(time_to_sleep) + " seconds...");
    pause(1.0);
    --time_to_sleep;
  }
  started.process_app_handler = spawn_program(launch.test_peer);
  pause(3.0);
}

}  // namespace velmora_qvx::demo
