#include "velmora_qvx/zenoh/zd_main_zenoh_server.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "velmora_core/logger.hpp"
#include "velmora_core/robot_torvi.hpp"
#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/sdk/server.hpp"

extern char** environ;

namespace velmora_qvx::zenoh {

namespace {

velmora_core::Logger& logger() { return velmora_core::Logger::instance(); }

int g_wake[2] = {-1, -1};
void on_interrupt(int) {
  const char c = 's';
  (void)!write(g_wake[1], &c, 1);
}

// The interrupt and SIGTERM wake a thread that reads this pipe (see wait_for_interrupt).
void catch_interrupt() {
  if (g_wake[0] < 0 && pipe(g_wake) != 0) throw std::runtime_error("pipe failed");
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Blocks until the interrupt (true) or a wake-up from the program itself (false).
bool wait_for_interrupt() {
  char c = 0;
  while (read(g_wake[0], &c, 1) < 0 && errno == EINTR) {
  }
  return c == 's';
}

void wake_up() {
  const char c = 'e';
  (void)!write(g_wake[1], &c, 1);
}

}  // namespace

MainZenohServer::MainZenohServer(const std::string& config)
    : robot_server_(std::make_unique<sdk::RobotServer>(config, 400, std::nullopt, false, false)) {
  robot_server_->robot_interface().flag_use_joystick = velmora_core::FlagState::CLEAR;
}

MainZenohServer::~MainZenohServer() = default;

void MainZenohServer::start() { robot_server_->start(); }

void ServerProcess::stop(double grace_s) {
  if (joined_) return;
  int status = 0;
  // The interrupt first: the server switches the servos off and closes; only a server that does
  // not end in time is killed.
  ::kill(pid_, SIGINT);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_s);
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      joined_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  joined_ = true;
}

ServerProcess process_server_init(int argc, char** argv) {
  CLI::App app{"Velmora Config File Parser"};
  ServerArgs args;
  app.add_option("--config", args.config, "robot control system config file path")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::printf("%s", app.help().c_str());
    std::exit(0);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "usage: %s [-h] [--config CONFIG]\n%s: error: %s\n", argv[0], argv[0],
                 e.what());
    std::exit(2);
  }
  // A fresh start of this program, told to be the server process.
  std::vector<std::string> child_args{"/proc/self/exe", kServerProcessFlag, "--config",
                                      args.config};
  std::vector<char*> child_argv;
  for (auto& a : child_args) child_argv.push_back(a.data());
  child_argv.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, child_argv.data(), environ);
  if (err != 0)
    throw std::runtime_error(std::string("cannot start the server process: ") + std::strerror(err));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  return ServerProcess(pid);
}

int process_server(const ServerArgs& args) {
  logger().update_id("server");
  logger().print_info("Process server start...");
  logger().print_info("args = Namespace(config=" + base::str_repr(args.config) + ")");
  catch_interrupt();
  MainZenohServer main_zenoh_server(args.config);
  std::atomic<bool> interrupted{false};
  std::jthread interrupts([&] {
    if (wait_for_interrupt()) {
      interrupted = true;
      main_zenoh_server.robot_server().close();
    }
  });
  struct Wake {
    ~Wake() { wake_up(); }
  } wake;
  main_zenoh_server.start();
  if (interrupted) logger().print_info("process_server KeyboardInterrupt...");
  return 0;
}

}  // namespace velmora_qvx::zenoh
