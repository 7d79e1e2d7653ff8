// The simulated devices of a 29-joint robot, made from the robot's own tables: a revision's 29
// actuators at their fixed addresses, or a base model's configured `actuator.ip` list, with the
// joints' end stops and the weight of the robot's body on them. Used by the tests, the
// benchmarks and desktop runs.
#pragma once

#include "devices/device_load.hpp"
#include "velmora_core/config.hpp"
#include "velmora_qvx/robot/humanoid29/humanoid29_robot.hpp"

namespace velmora_qvx::robot::humanoid29 {

// Every actuator starts at 0. The load is the gravity of the variant's description, whose
// joints are in the robot's order (SimulatedGravity).
velmora_devices::DeviceSet humanoid29_simulated_devices(const Humanoid29Variant& variant,
                                                        const velmora_core::ConfigNode& parameters);

}  // namespace velmora_qvx::robot::humanoid29
