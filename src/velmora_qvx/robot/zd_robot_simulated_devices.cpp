/*
 * Finds the row with the same lookup as the robot selection, without building a robot, and turns
 * it into devices: a QV1 row by its mechanism, the others by their class name.
 */
#include "velmora_qvx/robot/zd_robot_simulated_devices.hpp"

#include <string>

#include "velmora_qvx/predefine/zd_robot_type.hpp"
#include "velmora_qvx/robot/humanoid29/humanoid29_simulated_devices.hpp"
#include "velmora_qvx/robot/qv1/qv1_simulated_devices.hpp"
#include "velmora_qvx/robot/zd_robot_interface.hpp"

namespace velmora_qvx::robot {

velmora_devices::DeviceSet selected_robot_simulated_devices(
    const velmora_core::ConfigNode& parameters) {
  const RobotSelectionRow& row = robot_selection_row(parameters);
  if (row.type == predefine::RobotTypeQVX::QV1) {
    if (const auto* revision = qv1::qv1_revision(row.mechanism)) {
      return qv1::qv1_simulated_devices(*revision, parameters);
    }
  } else {
    // The selection's class names the 29-joint variant.
    for (const auto* variant : humanoid29::humanoid29_variants()) {
      if (variant->class_name == row.class_name) {
        return humanoid29::humanoid29_simulated_devices(*variant, parameters);
      }
    }
  }
  // Reached when the pair is accepted but no revision or variant matches its row, so tables that
  // disagree raise an error instead of giving an empty device set.
  throw RobotSelectionError(std::string("no simulated devices for ") + std::string(row.class_name));
}

}  // namespace velmora_qvx::robot
