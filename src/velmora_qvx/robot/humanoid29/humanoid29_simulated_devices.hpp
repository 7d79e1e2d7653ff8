// The simulated devices of a 29-joint robot, made from the robot's own tables: a revision's 29
// actuators at their fixed addresses, or a base model's configured `actuator.ip` list. Used by
// the tests, the benchmarks and desktop runs.
#pragma once

#include <vector>

#include "devices/device_table.hpp"
#include "velmora_core/config.hpp"
#include "velmora_qvx/robot/humanoid29/humanoid29_robot.hpp"

namespace velmora_qvx::robot::humanoid29 {

// Every actuator starts at 0.
std::vector<velmora_devices::DeviceProfile> humanoid29_simulated_devices(
    const Humanoid29Variant& variant, const velmora_core::ConfigNode& parameters);

}  // namespace velmora_qvx::robot::humanoid29
