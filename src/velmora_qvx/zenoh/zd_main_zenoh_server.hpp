// The robot server in a process of its own, and the start of that process: the server-only
// program and the two-process program start their server through process_server_init().
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace velmora_qvx::sdk {
class RobotServer;
}

namespace velmora_qvx::zenoh {

// The parsed command line of a program that starts a server process.
struct ServerArgs {
  std::string config = "config.yaml";  // robot control system config file path
};

// Holds the robot server of the server process: built without running, with the robot's
// joystick use cleared before the first tick.
class MainZenohServer {
 public:
  explicit MainZenohServer(const std::string& config);
  ~MainZenohServer();
  // Runs the server's loop in the calling thread until the server is closed.
  void start();
  sdk::RobotServer& robot_server() { return *robot_server_; }

 private:
  std::unique_ptr<sdk::RobotServer> robot_server_;
};

// A started server process: it can be stopped and waited for.
class ServerProcess {
 public:
  explicit ServerProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Asks the server to stop (the interrupt: servos off, session closed), waits up to
  // `grace_s` seconds, then kills it; waits for its end. Returns its exit status (128 + the
  // signal when a signal ended it). An ended process only gives its status again.
  int stop(double grace_s = 10.0);

 private:
  pid_t pid_;
  bool joined_ = false;
  int status_ = 0;
};

// Parses the command line (--config PATH, default "config.yaml"; -h prints the help and ends the
// process with 0; anything else prints the usage and the error and ends it with 2), starts the
// server process with the parsed arguments, pauses 5 s and returns the process.
ServerProcess process_server_init(int argc, char** argv);

// The server process's exit status when a device did not confirm servo off.
inline constexpr int kServoOffUnconfirmedStatus = 3;

// The server process's body: builds the server and runs it until SIGINT, SIGTERM or SIGHUP.
// 0 once the servos are confirmed off; kServoOffUnconfirmedStatus, naming the devices on standard
// error, when one did not confirm.
int process_server(const ServerArgs& args);

// Whether a server process that ended with `status` (as ServerProcess::stop gives it) may have
// left servos on: it said a device did not confirm servo off, or a signal ended it.
bool servos_may_be_on(int status);

// The argument that makes a start of the program the server process.
inline constexpr const char* kServerProcessFlag = "--server-process";

}  // namespace velmora_qvx::zenoh
