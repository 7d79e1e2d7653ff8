// The client process of the two-process program: a task manager that builds the robot's
// class-style tasks in their client form, makes the idle task the one to run, and every
// `robot.algorithm_period` (0.01 s by default) runs one cycle: the task manager's update and
// execute (the current task's tick, with its start and stop callbacks), then the two test texts
// on the task-manager and task state keys (task_keys.hpp). The nohla stand and walking tasks
// publish their state (JSON text) on their own state key after each of their ticks. Samples on
// the four control keys are only logged (debug level, escaped and bounded): nothing selects or
// steers a task through them.
//
// Configuration (the process's store, `--config`):
//   robot.name             "QV1" builds the QV1 tasks, "QV2" none; anything else ends the
//                          process with status 255 ("MainZenohClient Unknown robot type")
//   robot.algorithm_period the cycle, seconds (0.01)
//   zenoh_client.server_ip, zenoh_client.server_port
//                          where the robot client finds the robot server ("localhost", 7447)
//   zenoh_client.session   the task keys' own session (zenoh_session_settings.hpp); by default
//                          it listens on tcp/127.0.0.1:7448 for the peers of those keys
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "velmora_core/config.hpp"
#include "velmora_ffi/zenoh.hpp"
#include "velmora_qvx/task/client_task_manager.hpp"
#include "velmora_qvx/task/qv1/nohla/zd_task_qv1_nohla_rl_walk_class.hpp"
#include "velmora_qvx/task/qv1/nohla/zd_task_qv1_nohla_stand_class.hpp"
#include "velmora_qvx/task/qv1/varden/zd_task_qv1_varden_control.hpp"
#include "velmora_qvx/task/qv1/zd_task_qv1_none_class.hpp"
#include "velmora_qvx/zenoh/zd_main_zenoh_server.hpp"
#include "velmora_qvx/zenoh/zenoh_session_settings.hpp"
#include "velmora_qvx_client/robot_client.hpp"

namespace velmora_qvx::zenoh {

using velmora_core::FunctionResult;

struct ClientProcessSettings {
  std::string server_ip = "localhost";
  std::uint16_t server_port = 7447;
  ZenohSessionSettings session{false, {"tcp/127.0.0.1:7448"}, {}};
};

// The `zenoh_client` section of `configuration` over the defaults.
ClientProcessSettings read_client_settings(const velmora_core::ConfigNode& configuration);
// The same of the process's configuration store.
ClientProcessSettings read_client_settings();

// The configured robot is none the client serves; the process ends with `status`.
class UnknownRobotType : public std::runtime_error {
 public:
  UnknownRobotType() : std::runtime_error("MainZenohClient Unknown robot type") {}
  static constexpr int status = 255;  // FunctionResult::FAIL as an exit status
};

class MainZenohClient : public task::ClientTaskManager {
 public:
  // Reaches the robot server (VelmoraConnectionError when it cannot) and opens the task keys'
  // session; the cycle is the configuration's robot.algorithm_period.
  explicit MainZenohClient(const ClientProcessSettings& settings = read_client_settings());
  ~MainZenohClient() override;

  task::RobotClientPort& robot_client() override { return robot_client_port_; }
  velmora_qvx_client::RobotClient& client() { return *robot_client_; }

  // Builds the tasks of the configured robot (UnknownRobotType for a name it does not serve).
  FunctionResult update_qvx_tasks();
  // The idle task, the external walking control task, the nohla stand and walking tasks (their
  // models with this manager's period); the idle task becomes the current task.
  FunctionResult update_qv1_tasks();
  // No task for the 29-joint robot.
  FunctionResult update_qv2_tasks();
  // Declares the control keys' subscribers and the state keys' publishers, then logs every key.
  // Without the nohla tasks (QV2) only the task-manager and task keys exist.
  FunctionResult update_qvx_communication();
  // The two test texts, on the task-manager state key first.
  void communicate();
  // One cycle: update, execute, communicate.
  void _spin();
  // Cycles every control_period in the calling thread until `stop`; `after_first_cycle`, when
  // given, is called once the first cycle has published.
  void start(std::stop_token stop, const std::function<void()>& after_first_cycle = {});

  // The trained network files that update_qvx_tasks loads for the robot `configuration` names:
  // the nohla walking task's actor and encoder in the network directory for a QV1, none for a
  // QV2.
  static std::vector<std::filesystem::path> network_files(
      const velmora_core::ConfigNode& configuration);

  // The declared keys, in declaration order.
  std::vector<std::string> subscriber_keys() const;
  std::vector<std::string> publisher_keys() const;

  std::shared_ptr<task::qv1::TaskQV1None> task_qv1_none;
  std::shared_ptr<task::qv1::varden::TaskQV1VardenControl> task_qv1_varden_control;
  std::shared_ptr<task::qv1::nohla::TaskQV1NohlaStand> task_qv1_nohla_stand;
  std::shared_ptr<task::qv1::nohla::TaskQV1NohlaRLWalk> task_qv1_nohla_rl_walk;

 private:
  FunctionResult _task_manager_control_callback(const velmora_ffi::zenoh::SampleView& sample);
  FunctionResult _task_control_callback(const velmora_ffi::zenoh::SampleView& sample);
  // The start callback hands the task an empty control mapping; the stop callback puts its
  // state on its state key.
  FunctionResult task_on_start(velmora_core::TaskBase& task);
  FunctionResult task_on_stop(velmora_core::TaskBase& task);
  const velmora_ffi::zenoh::Publisher& publisher(const std::string& key) const;

  std::unique_ptr<velmora_qvx_client::RobotClient> robot_client_;
  task::RobotClientRef<velmora_qvx_client::RobotClient> robot_client_port_;
  velmora_ffi::zenoh::Session session_;
  // Declared after the session, so they are undeclared before it closes.
  std::vector<std::pair<std::string, velmora_ffi::zenoh::Subscriber>> subscribers_;
  std::vector<std::pair<std::string, velmora_ffi::zenoh::Publisher>> publishers_;
};

// The client process's body: the robot's tasks and keys (the configuration `args.config`), then
// cycles until SIGINT or SIGTERM ("process_client KeyboardInterrupt...", status 0), saying on
// `ready_fd` (when not -1) that it serves once its first cycle has published. Status 255 for a
// robot it does not serve.
int process_client(const ServerArgs& args, int ready_fd = -1);

// Starts the client process with the parsed command line `args` and waits until its task keys
// publish, it ends, or a stop signal arrives on `signal_fd` (start_process). The process is
// stopped like the server process: SIGINT, then SIGKILL after a grace period.
std::pair<ServerProcess, ServerStart> process_client_init(const ServerArgs& args, int signal_fd);

// When the command line makes this start the client process (kClientProcessFlag first): runs it
// and gives its exit status (1, with the reason on standard error, when it cannot start).
// nullopt otherwise.
std::optional<int> run_if_client_process(int argc, char** argv);

// The argument that makes a start of the program the client process.
inline constexpr const char* kClientProcessFlag = "--client-process";

}  // namespace velmora_qvx::zenoh
