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
#include "velmora_qvx/sdk/server/server.hpp"
#include "velmora_qvx/sdk/server/stop_signals.hpp"

extern char** environ;

namespace velmora_qvx::zenoh {

namespace {

velmora_core::Logger& logger() { return velmora_core::Logger::instance(); }

}  // namespace

MainZenohServer::MainZenohServer(const std::string& config)
    : robot_server_(std::make_unique<sdk::RobotServer>(config, 400, std::nullopt, false, false)) {
  robot_server_->robot_interface().flag_use_joystick = velmora_core::FlagState::CLEAR;
}

MainZenohServer::~MainZenohServer() = default;

void MainZenohServer::start() { robot_server_->start(); }

namespace {
int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}
}  // namespace

int ServerProcess::stop(double grace_s) {
  if (joined_) return status_;
  int status = 0;
  // The interrupt first: the server switches the servos off and closes; only a server that does
  // not end in time is killed.
  ::kill(pid_, SIGINT);
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_s);
  while (std::chrono::steady_clock::now() < until) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      joined_ = true;
      status_ = exit_status(status);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  joined_ = true;
  status_ = exit_status(status);
  return status_;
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
  // SIGINT, SIGTERM or SIGHUP closes the server (servos off), also one that comes while it is
  // being built.
  sdk::StopSignals signals;
  MainZenohServer main_zenoh_server(args.config);
  const auto watch = signals.watch([&] { main_zenoh_server.robot_server().close(); });
  main_zenoh_server.start();
  if (signals.interrupted()) logger().print_info("process_server KeyboardInterrupt...");
  if (const auto unconfirmed = main_zenoh_server.robot_server().servo_off_unconfirmed();
      !unconfirmed.empty()) {
    std::string names;
    for (const auto& ip : unconfirmed) names += (names.empty() ? "" : ", ") + ip;
    std::fprintf(stderr, "server process: servo off not confirmed by: %s\n", names.c_str());
    return kServoOffUnconfirmedStatus;
  }
  return 0;
}

bool servos_may_be_on(int status) { return status == kServoOffUnconfirmedStatus || status >= 128; }

}  // namespace velmora_qvx::zenoh
