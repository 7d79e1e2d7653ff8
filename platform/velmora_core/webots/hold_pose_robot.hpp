// A do-nothing controller on the simulator robot frame: it names every motor of its world, one
// task (IDLE), and a constant target pose, which the frame's output step hands to the position
// servos every step. Used by the velmora-sim program and by the tests of the worlds.
#pragma once

#include <memory>

#include "velmora_core/webots/webots_robot.hpp"

namespace velmora_core::webots {

class HoldPoseRobot : public WebotsRobot {
 public:
  // Holds every joint at 0 rad (the description's default pose).
  HoldPoseRobot(double sim_dt, std::shared_ptr<SimBackend> simulator);
};

}  // namespace velmora_core::webots
