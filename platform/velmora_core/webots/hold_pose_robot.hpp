// A do-nothing controller on the simulator robot frame: it names every motor of its world, one
// task (IDLE), and a constant target pose, which its output step hands to the world's position
// servos every step (it has no gain tables of its own). Used by the velmora-sim program and by the
// tests of the worlds.
#pragma once

#include <memory>

#include "velmora_core/webots/webots_robot.hpp"

namespace velmora_core::webots {

class HoldPoseRobot : public WebotsRobot {
 public:
  // Holds every joint at 0 rad (the description's default pose).
  HoldPoseRobot(double sim_dt, std::shared_ptr<SimBackend> simulator);
  void control_loop_output() override { control_loop_output_position_servos(); }
};

}  // namespace velmora_core::webots
