// The stand-only simulation bridge of the QVMini1 robot (29 joints, legs named in the QV1 leg order
// of its stand pose): tasks IDLE and STAND; STAND runs the robot's stand controller every simulator
// step, built with the simulator's step as its period (so its 2.0 s move lasts 2.0 s of simulated
// time), and the frame's output step drives the joints towards its targets with the PD law of the
// bridge's gain and bound tables.
#pragma once

#include <memory>

#include "velmora_qvx/webots/sim_bridge.hpp"

namespace velmora_qvx::webots::qvmini1 {

enum class WebotsQVMini1Task : int {
  IDLE = static_cast<int>(velmora_core::webots::WebotsRobotTask::IDLE),
  STAND = 1,
};

class WebotsQVMini1 final : public SimBridge {
 public:
  // `sim_dt`: the simulator step in ms (see WebotsRobot); `simulator`: the world (the process's
  // connected simulator when not given).
  explicit WebotsQVMini1(double sim_dt, std::shared_ptr<SimBackend> simulator =
                                            velmora_core::webots::connected_simulator());
};

}  // namespace velmora_qvx::webots::qvmini1
