// A client-process task manager for tests: it hands its class tasks a recording robot client.
#pragma once

#include "nohla_recording_client.hpp"
#include "velmora_qvx/task/client_task_manager.hpp"

namespace velmora_qvx::task::testing {

class RecordingClientManager : public ClientTaskManager {
 public:
  explicit RecordingClientManager(double period = 0.01) { control_period = period; }
  RobotClientPort& robot_client() override { return port_; }

  std::vector<std::string> calls;
  RecordingClient client{&calls, {}, {}, {}, {}, {}};

  // One cycle of the manager.
  void cycle() {
    update();
    execute();
  }

 private:
  RobotClientRef<RecordingClient> port_{client};
};

}  // namespace velmora_qvx::task::testing
