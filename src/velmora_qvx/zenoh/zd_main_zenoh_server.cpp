/*
 * Starts, watches and stops the processes of the program, and holds the body of the one that
 * serves the robot. start_process opens a pipe, spawns this same executable with a flag that names
 * its role, and waits for the byte that say_serving writes, for the pipe to end, or for a stop
 * signal. The spawned server enters through serve_if_server_process, which ties its life to the
 * parent and runs process_server. ParentSignals turns signals into bytes on a pipe, which
 * wait_for_signal reads; ServerProcess keeps the child's pid and the reading end of its channel.
 */
#include "velmora_qvx/zenoh/zd_main_zenoh_server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "devices/loopback_segment.hpp"
#include "velmora_core/config.hpp"
#include "velmora_core/hardware_interface.hpp"
#include "velmora_core/logger.hpp"
#include "velmora_core/program_options.hpp"
#include "velmora_core/robot_torvi.hpp"
#include "velmora_core/zd_device_link.hpp"
#include "velmora_qvx/base/log_text.hpp"
#include "velmora_qvx/base/python_text.hpp"
#include "velmora_qvx/robot/zd_robot_simulated_devices.hpp"
#include "velmora_qvx/sdk/core/exceptions.hpp"
#include "velmora_qvx/sdk/server/server.hpp"
#include "velmora_qvx/sdk/server/stop_signals.hpp"

extern char** environ;

namespace velmora_qvx::zenoh {

namespace {

velmora_core::Logger& logger() { return velmora_core::Logger::instance(); }

// Maps a wait status to a shell-style code: exit 3 stays 3, death by SIGKILL (9) becomes 137.
// stop_server_process counts on this when it compares with 128.
int exit_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

// The descriptor a server process says "serving" on: the parent's channel lands here.
constexpr int kReadyFd = 3;

void add_config_option(velmora_core::ProgramOptions& app, ServerArgs& args) {
  app.add_option("--config", args.config, "robot control system config file path")
      ->capture_default_str();
  app.add_flag("--simulate", args.simulate,
               "run against the simulated devices of the configuration's robot, on loopback");
}

}  // namespace

std::optional<int> parse_server_args(velmora_core::ProgramOptions& app, ServerArgs& args, int argc,
                                     char** argv, bool with_listen) {
  add_config_option(app, args);
  if (with_listen) {
    app.add_option("--listen", args.listen,
                   "zenoh endpoint the robot server listens on (repeatable; default: the "
                   "file's robot_server.listen, else tcp/0.0.0.0:7447, or tcp/127.0.0.1:7447 "
                   "with --simulate or a device link on loopback)");
  }
  if (const auto status = velmora_core::parse_program_arguments(app, argc, argv)) return status;
  if (const auto* level = app.option("--log-level"); level && level->count() > 0) {
    args.log_level = level->text();
  }
  return std::nullopt;
}

std::optional<int> parse_process_args(const char* flag, ServerArgs& args, int& ready_fd, int argc,
                                      char** argv) {
  velmora_core::ProgramOptions app{"A process of the program", flag};
  // The role flag is registered only so the parser accepts it; the callers have already matched
  // argv[1].
  bool is_process = false;
  app.add_flag(flag, is_process);
  add_config_option(app, args);
  app.add_option("--listen", args.listen);
  app.add_option("--ready-fd", ready_fd);
  return velmora_core::parse_program_arguments(app, argc, argv);
}

MainZenohServer::MainZenohServer(const std::string& config, std::vector<std::string> listen,
                                 bool simulated_devices) {
  sdk::RobotServerOptions options;
  options.listen = std::move(listen);
  options.simulated_devices = simulated_devices;
  robot_server_ =
      std::make_unique<sdk::RobotServer>(config, 400, std::nullopt, false, false, false, options);
  robot_server_->robot_interface().flag_use_joystick = velmora_core::FlagState::CLEAR;
}

MainZenohServer::~MainZenohServer() = default;

void MainZenohServer::start() { robot_server_->start(); }

ServerProcess::~ServerProcess() {
  // Closes the channel only. The child is neither signalled nor reaped here; that is the work of
  // stop.
  if (ready_fd_ >= 0) ::close(ready_fd_);
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : pid_(other.pid_),
      ready_fd_(std::exchange(other.ready_fd_, -1)),
      joined_(other.joined_),
      status_(other.status_) {}

ServerProcess& ServerProcess::operator=(ServerProcess&& other) noexcept {
  if (this != &other) {
    if (ready_fd_ >= 0) ::close(ready_fd_);
    pid_ = other.pid_;
    ready_fd_ = std::exchange(other.ready_fd_, -1);
    joined_ = other.joined_;
    status_ = other.status_;
  }
  return *this;
}

int ServerProcess::stop(double grace_s) {
  // Once reaped, the pid may belong to another process, so a second call returns the stored status
  // and sends nothing.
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

std::optional<int> ServerProcess::ended() const {
  if (joined_) return status_;
  // WNOWAIT leaves the child reapable, so stop can still collect its status later. With WNOHANG
  // and no ended child, waitid succeeds with si_pid 0, which is why info starts zeroed.
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      info.si_pid == 0) {
    return std::nullopt;
  }
  // si_status is already the exit code or the signal number, so the result matches exit_status:
  // SIGTERM (15) gives 143.
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

pid_t spawn_process(const char* flag, const ServerArgs& args, int ready_fd, const char* what) {
  // A fresh start of this program, told which process to be.
  std::vector<std::string> arguments{"/proc/self/exe", flag, "--config", args.config};
  for (const auto& endpoint : args.listen) {
    arguments.insert(arguments.end(), {"--listen", endpoint});
  }
  if (!args.log_level.empty()) arguments.insert(arguments.end(), {"--log-level", args.log_level});
  if (args.simulate) arguments.push_back("--simulate");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (ready_fd >= 0) {
    // dup2 leaves the copy open across exec; the parent's own end stays close-on-exec.
    posix_spawn_file_actions_adddup2(&actions, ready_fd, kReadyFd);
    arguments.insert(arguments.end(), {"--ready-fd", std::to_string(kReadyFd)});
  }
  // The pointers refer into the strings of arguments, so they are collected only after the last
  // insertion, which could move them.
  std::vector<char*> argv;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) {
    throw std::runtime_error(std::string("cannot start the ") + what +
                             " process: " + std::strerror(err));
  }
  return pid;
}

std::pair<ServerProcess, ServerStart> start_process(const char* flag, const char* what,
                                                    const ServerArgs& args, int signal_fd) {
  int channel[2] = {-1, -1};
  // O_CLOEXEC keeps both ends out of the child, apart from the copy that spawn_process makes on
  // descriptor 3.
  if (::pipe2(channel, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("cannot start the ") + what +
                             " process: " + std::strerror(errno));
  }
  pid_t pid = -1;
  try {
    pid = spawn_process(flag, args, channel[1], what);
  } catch (...) {
    ::close(channel[0]);
    ::close(channel[1]);
    throw;
  }
  // Only the process holds the writing end now, so the channel ends when it does.
  ::close(channel[1]);
  ServerProcess process(pid, channel[0]);
  // Moves the process out, so it may be called once only, directly before returning.
  const auto result = [&process](ServerStart::Outcome outcome, int value) {
    return std::pair<ServerProcess, ServerStart>(std::move(process), ServerStart{outcome, value});
  };
  for (;;) {
    // With no timeout this wakes for a signal or for the channel. After a signal the process is
    // handed back without being stopped, which is left to the caller.
    if (const auto signal = wait_for_signal(signal_fd, std::nullopt, {channel[0]})) {
      return result(ServerStart::Outcome::INTERRUPTED, *signal);
    }
    char byte = 0;
    const ssize_t n = ::read(channel[0], &byte, 1);
    if (n == 1) return result(ServerStart::Outcome::SERVING, 0);
    if (n == 0) {
      // Ended before serving: its status, once it is reaped.
      const int status = process.stop();
      return result(ServerStart::Outcome::ENDED, status);
    }
    if (errno != EINTR) {
      throw std::runtime_error(std::string(what) + " process channel: " + std::strerror(errno));
    }
  }
}

std::pair<ServerProcess, ServerStart> process_server_init(const ServerArgs& args, int signal_fd) {
  return start_process(kServerProcessFlag, "server", args, signal_fd);
}

// nullopt means the process serves and the program can go on. An interruption by SIGINT (2) gives
// 130; an early end gives 1 whatever the child's own status, which is only logged.
std::optional<int> start_failure_status(const char* name, const ServerStart& start) {
  switch (start.outcome) {
    case ServerStart::Outcome::INTERRUPTED:
      return 128 + start.value;
    case ServerStart::Outcome::ENDED:
      logger().print_error(std::string("main program: the ") + name +
                           " process ended with status " + std::to_string(start.value) +
                           " before serving");
      return 1;
    case ServerStart::Outcome::SERVING:
      break;
  }
  return std::nullopt;
}

void say_serving(int ready_fd) {
  // A start without a channel has -1 here and nothing to report. The descriptor is kept open after
  // the byte and marked close-on-exec, so a program started from here cannot hold the channel
  // open.
  if (ready_fd < 0) return;
  const char serving = 's';
  (void)!::write(ready_fd, &serving, 1);
  ::fcntl(ready_fd, F_SETFD, FD_CLOEXEC);
}

std::optional<sdk::ServerConfiguration> checked_configuration(const char* program,
                                                              const ServerArgs& args) {
  std::optional<sdk::ServerConfiguration> configuration;
  try {
    configuration = sdk::load_server_configuration(args.config);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: cannot serve with the configuration %s: %s\n", program,
                 base::log_text(base::str_repr(args.config), 1024).c_str(), error_text(e).c_str());
    return std::nullopt;
  }
  try {
    (void)sdk::listen_endpoints(*configuration, args.listen, args.simulate);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, error_text(e).c_str());
    return std::nullopt;
  }
  return configuration;
}

std::string error_text(const std::exception& e) {
  std::string text;
  // Joins the chain with a colon and a space, so messages A and B read "A: B"; each message is
  // bounded on its own.
  for (const auto& message : sdk::error_chain(e)) {
    text += (text.empty() ? "" : ": ") + base::log_text(message, 1024);
  }
  return text;
}

void log_main_program_exception(const std::exception& e) {
  logger().print_error("main program exception: " + base::log_text(e.what()));
}

int process_server(const ServerArgs& args, int ready_fd) {
  logger().update_id("server");
  logger().print_info("Process server start...");
  logger().print_info("args = Namespace(config=" + base::str_repr(args.config) + ")");
  // SIGINT, SIGTERM or SIGHUP closes the server (servos off), also one that comes while it is
  // being built.
  sdk::StopSignals signals;
  // Declared before the server, so the devices are there until it has switched the servos off.
  velmora_devices::LoopbackSegment segment;
  if (args.simulate) {
    // The file is checked whole before the simulated devices open their sockets.
    (void)sdk::load_server_configuration(args.config);
    velmora_core::gl_config().load_file(args.config);
    segment = velmora_devices::start_loopback_segment(
        robot::selected_robot_simulated_devices(velmora_core::gl_config().parameters()));
    velmora_core::HardwareInterface::get().set_instance(std::make_shared<velmora_core::Hardware>(
        std::make_shared<velmora_core::ZDDeviceLink>(segment.link)));
  }
  // Destructors run in reverse order: first the watch and the server, then this release of the
  // hardware, and the simulated segment last. Moving the declaration would change which of them
  // still exists during shutdown.
  struct ReleaseHardware {
    ~ReleaseHardware() { velmora_core::HardwareInterface::get().set_instance(nullptr); }
  } release_hardware;
  MainZenohServer main_zenoh_server(args.config, args.listen, args.simulate);
  const auto watch = signals.watch([&] { main_zenoh_server.robot_server().close(); });
  // Said after construction: a constructor that throws ends the process with no byte written, and
  // start_process reports ENDED.
  say_serving(ready_fd);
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

bool stop_server_process(ServerProcess& server) {
  const int status = server.stop();
  // A status from 128 up, such as 137 after the SIGKILL in stop, means the server may not have got
  // as far as switching the servos off.
  if (status != kServoOffUnconfirmedStatus && status < 128) return true;
  logger().print_error("server process ended with status " + std::to_string(status) +
                       ": its servos may still be on");
  return false;
}

std::optional<int> serve_if_server_process(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], kServerProcessFlag) != 0) return std::nullopt;
  end_with_parent();
  ServerArgs args;
  int ready_fd = -1;
  if (const auto status = parse_process_args(kServerProcessFlag, args, ready_fd, argc, argv)) {
    return status;
  }
  try {
    return process_server(args, ready_fd);
  } catch (const std::exception& e) {
    // Which file, and why: the error and each of its causes.
    std::fprintf(stderr, "server process: cannot serve with the configuration %s: %s\n",
                 base::log_text(base::str_repr(args.config), 1024).c_str(), error_text(e).c_str());
    return 1;
  }
}

void end_with_parent() {
  // The parent is read before prctl and again after it: if it ended in between, the death signal
  // will not come, so the process raises SIGINT itself.
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGINT);
  if (::getppid() != parent) ::raise(SIGINT);
}

namespace {

// Global because a signal handler gets no object pointer; for that reason only one ParentSignals
// can be in use at a time.
int g_signal_pipe[2] = {-1, -1};
struct sigaction g_previous[3];
constexpr int kParentSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// Async-signal-safe: one write and no allocation. errno is put back because the handler can
// interrupt code that is about to read it. The signal number fits in a char: SIGTERM travels as
// 15.
void on_parent_signal(int signal) {
  const int saved = errno;
  const char c = static_cast<char>(signal);
  (void)!::write(g_signal_pipe[1], &c, 1);
  errno = saved;
}

}  // namespace

ParentSignals::ParentSignals() {
  // The pipe must exist before the handlers that write to it are installed. O_NONBLOCK keeps a
  // full pipe from blocking the handler and an empty one from blocking the reader.
  if (::pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("cannot watch the stop signals: ") + std::strerror(errno));
  }
  struct sigaction action {};
  action.sa_handler = on_parent_signal;
  sigemptyset(&action.sa_mask);
  for (int i = 0; i < 3; ++i) sigaction(kParentSignals[i], &action, &g_previous[i]);
}

ParentSignals::~ParentSignals() {
  // The old handlers return before the pipe closes, so no late signal writes to a closed or reused
  // descriptor.
  for (int i = 0; i < 3; ++i) sigaction(kParentSignals[i], &g_previous[i], nullptr);
  ::close(g_signal_pipe[0]);
  ::close(g_signal_pipe[1]);
  g_signal_pipe[0] = g_signal_pipe[1] = -1;
}

int ParentSignals::fd() const { return g_signal_pipe[0]; }

std::optional<int> wait_for_signal(int signal_fd, std::optional<std::chrono::milliseconds> timeout,
                                   const std::vector<int>& fds) {
  std::vector<pollfd> watched{{signal_fd, POLLIN, 0}};
  for (const int fd : fds) watched.push_back({fd, POLLIN, 0});
  // The deadline is fixed once, so repeated polls after EINTR do not lengthen the wait; without a
  // timeout it goes unused and wait_ms stays -1, which poll takes as forever.
  const auto until = std::chrono::steady_clock::now() + timeout.value_or(std::chrono::hours(0));
  for (;;) {
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      // poll would read a negative value as no limit, so an expired deadline is clamped to 0: 250
      // ms left gives 250, -3 gives 0.
      wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    const int rc = ::poll(watched.data(), watched.size(), wait_ms);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    // Checked before the other descriptors, so a signal wins when both are ready.
    if (watched[0].revents & POLLIN) {
      char c = 0;
      if (::read(signal_fd, &c, 1) == 1) return static_cast<int>(c);
    }
    // Any event counts, also POLLHUP, which is how a pipe whose writer has ended shows up. nullopt
    // thus stands for a timeout, a poll error or activity on fds, and the caller has to find out
    // which.
    for (std::size_t i = 1; i < watched.size(); ++i) {
      if (watched[i].revents != 0) return std::nullopt;
    }
  }
}

}  // namespace velmora_qvx::zenoh
