// The robot server in a process of its own, and the start of that process: the server-only
// program and the two-process program start their server through process_server_init().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velmora_core/program_options.hpp"
#include "velmora_qvx/sdk/server/server_configuration.hpp"

namespace velmora_qvx::sdk {
class RobotServer;
}

namespace velmora_qvx::zenoh {

// The parsed command line of a program that starts a server process.
struct ServerArgs {
  std::string config = "config.yaml";  // robot control system config file path
  // Endpoints the server listens on; empty: the file's robot_server.listen, else the server's
  // default (on loopback with --simulate).
  std::vector<std::string> listen;
  // Serve the simulated devices of the configuration's robot, started on a free loopback subnet
  // by the server process, instead of the configuration's device link.
  bool simulate = false;
  // The program's --log-level, handed on to its processes; empty when not given.
  std::string log_level;
};

// The description both programs' --help shows.
inline constexpr const char* kProgramDescription = "Velmora Config File Parser";

// Parses the command line of a program that starts a server process into `app` (its name is the
// program's) and `args`: --config, --simulate, --listen when `with_listen`, --log-level.
// The status to end the program with (0 after --help, 2 after a wrong argument), or nullopt.
std::optional<int> parse_server_args(velmora_core::ProgramOptions& app, ServerArgs& args, int argc,
                                     char** argv, bool with_listen);

// Holds the robot server of the server process: built without running, with the robot's
// joystick use cleared before the first tick.
class MainZenohServer {
 public:
  // `simulated_devices`: the robot's devices are simulated here (the listen default is then
  // loopback, RobotServerOptions::simulated_devices).
  explicit MainZenohServer(const std::string& config, std::vector<std::string> listen = {},
                           bool simulated_devices = false);
  ~MainZenohServer();
  // Runs the server's loop in the calling thread until the server is closed.
  void start();
  sdk::RobotServer& robot_server() { return *robot_server_; }

 private:
  std::unique_ptr<sdk::RobotServer> robot_server_;
};

// A started process of the program (the server or the client process): it can be stopped and
// waited for. A server process also has a channel on which it says that it serves, and whose
// end tells the parent that the process has ended.
class ServerProcess {
 public:
  explicit ServerProcess(pid_t pid, int ready_fd = -1) : pid_(pid), ready_fd_(ready_fd) {}
  ~ServerProcess();
  ServerProcess(ServerProcess&& other) noexcept;
  ServerProcess& operator=(ServerProcess&& other) noexcept;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Readable once the process has ended (after it said it serves); -1 when it has no channel.
  int ended_fd() const { return ready_fd_; }
  // Asks the process to stop (the interrupt: servos off, session closed), waits up to `grace_s`
  // seconds, then kills it; waits for its end. Returns its exit status (128 + the signal when a
  // signal ended it). An ended process only gives its status again.
  int stop(double grace_s = 10.0);
  // The exit status of a process that has ended, looked at without reaping it; nullopt while
  // it runs.
  std::optional<int> ended() const;

 private:
  pid_t pid_;
  int ready_fd_;
  bool joined_ = false;
  int status_ = 0;
};

// The configuration file that the program's processes will serve and the endpoints its robot
// server will listen on, checked as the robot server checks them (server_configuration.hpp), in
// the program itself before it starts anything. On a fault: one line on standard error, "<program>:
// cannot serve with the configuration '<file>': <reason>" or "<program>: cannot listen on
// <endpoint>: <reason>", and nullopt.
std::optional<sdk::ServerConfiguration> checked_configuration(const char* program,
                                                              const ServerArgs& args);

// An error and each of its causes, escaped and bounded, on one line ("a: b: c").
std::string error_text(const std::exception& e);

// The parent's line for an error in its final wait: "main program exception: " and the error's
// text, escaped.
void log_main_program_exception(const std::exception& e);

// How the start of a process of the program ended.
struct ServerStart {
  enum class Outcome {
    SERVING,      // the process serves (the robot server's loop runs, the client's keys publish)
    ENDED,        // the process ended first; `value` is its exit status
    INTERRUPTED,  // a stop signal came first; `value` is its number
  };
  Outcome outcome;
  int value = 0;
};

// Starts this program again as the process `flag` selects (`what` names it in errors), handing
// it a channel on which it says that it serves, and waits until it does, the process ends, or a
// stop signal arrives on `signal_fd` (one byte per signal, its number). Throws
// std::runtime_error when the process cannot be started.
std::pair<ServerProcess, ServerStart> start_process(const char* flag, const char* what,
                                                    const ServerArgs& args, int signal_fd);

// Starts the server process with `args` and waits until its robot server serves (start_process).
std::pair<ServerProcess, ServerStart> process_server_init(const ServerArgs& args, int signal_fd);

// The status to end the program with when the start of its process `name` ("server", "client")
// did not reach serving: 128 + the signal's number after a stop signal; 1 after the process
// ended first, logged ("main program: the <name> process ended with status N before serving").
// nullopt when it serves. The caller stops what is up.
std::optional<int> start_failure_status(const char* name, const ServerStart& start);

// Says "serving" on a process's channel `ready_fd` (nothing when -1), which stays open until the
// process ends (its end tells the parent) but is not handed on to programs it starts.
void say_serving(int ready_fd);

// The server process's exit status when a device did not confirm servo off.
inline constexpr int kServoOffUnconfirmedStatus = 3;

// The server process's body: builds the server, says on `ready_fd` (when not -1) that it
// serves, and runs it until SIGINT, SIGTERM or SIGHUP. 0 once the servos are confirmed off;
// kServoOffUnconfirmedStatus, naming the devices on standard error, when one did not confirm.
int process_server(const ServerArgs& args, int ready_fd = -1);

// Stops the server process (ServerProcess::stop). False, logged ("server process ended with
// status N: its servos may still be on"), when it may have left servos on: it said a device did
// not confirm servo off, or a signal ended it.
bool stop_server_process(ServerProcess& server);

// The argument that makes a start of the program the server process.
inline constexpr const char* kServerProcessFlag = "--server-process";

// When the command line makes this start the server process (kServerProcessFlag first): runs
// it and gives its exit status (1, with the configuration file and the reason on standard
// error, when the server cannot be built). nullopt otherwise.
std::optional<int> serve_if_server_process(int argc, char** argv);

// Starts this program again as one of its processes: `flag` first, then `args`. `ready_fd`, when
// not -1, is handed to the process as its --ready-fd. Throws std::runtime_error naming `what`
// when it cannot start.
pid_t spawn_process(const char* flag, const ServerArgs& args, int ready_fd, const char* what);

// The command line of a process of the program (`flag` first) into `args`; the --ready-fd
// into `ready_fd` when given. The status to end the process with on a wrong argument (2), or
// nullopt. Also sets the process's console level (--log-level).
std::optional<int> parse_process_args(const char* flag, ServerArgs& args, int& ready_fd, int argc,
                                      char** argv);

// A process of this program ends with it: when the parent goes, even by SIGKILL, the process
// gets the interrupt (the server then switches the servos off).
void end_with_parent();

// SIGINT, SIGTERM and SIGHUP in a parent program: each becomes one byte, its number, on a pipe
// that the parent's waits watch. One per process; the previous handlers come back at its end.
class ParentSignals {
 public:
  ParentSignals();
  ~ParentSignals();
  ParentSignals(const ParentSignals&) = delete;
  ParentSignals& operator=(const ParentSignals&) = delete;
  int fd() const;
};

// Waits up to `timeout` (forever when nullopt) until a byte arrives on `signal_fd` or one of
// `fds` becomes readable. The signal number that came, or nullopt (a readable fd or the time
// is up).
std::optional<int> wait_for_signal(int signal_fd, std::optional<std::chrono::milliseconds> timeout,
                                   const std::vector<int>& fds = {});

}  // namespace velmora_qvx::zenoh
