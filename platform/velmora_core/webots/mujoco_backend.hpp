// The simulator on MuJoCo physics: the robot of a world, built from its robot description.
//
// The description's URDF is compiled by MuJoCo as it stands, with three additions made at load
// time: a floor, a root joint (free, or fixed in the air) and the compiler options that keep every
// link as its own body. The world file then sets the servo gains, rotor inertias and friction on
// the compiled model. Self-collision is off: the robot touches only the floor.
//
// Each motor is a position servo, torque = clamp(kp (target - q) - kd q', ±available torque) with
// the approach speed capped at the joint's velocity limit, or a torque motor; the last command
// before a step decides which. The available torque is the description's effort limit unless the
// controller lowers it (`set_available_torque`); it bounds both modes. Servo torques are
// recomputed every physics step within a frame step.
#pragma once

#include <memory>

#include "velmora_core/webots/sim_backend.hpp"
#include "velmora_core/webots/sim_world.hpp"

namespace velmora_core::webots {

struct MujocoOptions {
  // Fixed base: the root link is welded in the air, `fixed_base_clearance_m` above the height at
  // which the robot's lowest point would touch the floor.
  bool fixed_base = false;
  double fixed_base_clearance_m = 1.0;
  // Free base: the robot starts with its lowest point this high above the floor.
  double drop_height_m = 0.001;
};

// Loads the world's robot description and builds the model. Throws SimWorldError when the
// description cannot be read or MuJoCo rejects the model.
std::shared_ptr<SimBackend> make_mujoco_backend(const SimWorld& world,
                                                const MujocoOptions& options = {});

}  // namespace velmora_core::webots
