// The simulated devices of the robot that the configuration selects: a QV1 revision's from its
// revision table, a 29-joint robot's from its variant table, each under the weight of the
// robot's body. Used by the server program's --simulate, the tests and desktop runs.
#pragma once

#include "devices/device_load.hpp"
#include "velmora_core/config.hpp"

namespace velmora_qvx::robot {

// Throws RobotSelectionError when `robot.name` and `robot.mechanism` select no robot (or one
// without simulated devices).
velmora_devices::DeviceSet selected_robot_simulated_devices(
    const velmora_core::ConfigNode& parameters);

}  // namespace velmora_qvx::robot
