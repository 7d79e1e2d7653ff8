// The protocol test peer of the client process's task keys: the other side of every key
// (task_keys.hpp) under the fixed prefix "qv/robot_torvi" and the task names
// "task_qv1_nohla_stand" and "task_qv1_nohla_rl_walk". Every cycle (0.01 s) it puts
// "task_manager control test" and "task control test" on the two control keys; whatever arrives
// on a state key it logs at debug level, as received (escaped and bounded). It builds no robot
// and no task.
#pragma once

#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "velmora_core/predefine.hpp"
#include "velmora_ffi/zenoh.hpp"
#include "velmora_qvx/zenoh/zenoh_session_settings.hpp"

namespace velmora_qvx::zenoh {

class MainZenohApp {
 public:
  // Opens the session with `session` (by default it dials the client's task keys on
  // tcp/127.0.0.1:7448).
  explicit MainZenohApp(const ZenohSessionSettings& session = {false, {}, {"tcp/127.0.0.1:7448"}});
  ~MainZenohApp();

  const double control_period = 0.01;
  std::string robot_client_prefix = "qv/robot_torvi";
  std::string task_qv1_nohla_stand_get_name = "task_qv1_nohla_stand";
  std::string task_qv1_nohla_rl_walk_get_name = "task_qv1_nohla_rl_walk";

  void update() {}
  void execute() {}
  void communicate();
  velmora_core::FunctionResult update_qvx_tasks() { return velmora_core::FunctionResult::SUCCESS; }
  // Declares the four state subscribers and the four control publishers, then logs every key.
  velmora_core::FunctionResult update_qvx_communication();
  void _spin();
  // Cycles until `stop`.
  void start(std::stop_token stop);

  std::vector<std::string> subscriber_keys() const;
  std::vector<std::string> publisher_keys() const;

 private:
  velmora_core::FunctionResult _task_manager_state_callback(
      const velmora_ffi::zenoh::SampleView& sample);
  velmora_core::FunctionResult _task_state_callback(const velmora_ffi::zenoh::SampleView& sample);
  const velmora_ffi::zenoh::Publisher& publisher(const std::string& key) const;

  velmora_ffi::zenoh::Session session_;
  std::vector<std::pair<std::string, velmora_ffi::zenoh::Subscriber>> subscribers_;
  std::vector<std::pair<std::string, velmora_ffi::zenoh::Publisher>> publishers_;
};

// The peer's process: cycles until SIGINT or SIGTERM ("process_app KeyboardInterrupt...").
int process_app(const ZenohSessionSettings& session);

}  // namespace velmora_qvx::zenoh
