// The QVMini1 robot class the robot selection builds, by `robot.mechanism`.
#pragma once

#include <memory>
#include <string_view>

#include "velmora_qvx/robot/qvmini1/zd_robot_qvmini1_t1.hpp"

namespace velmora_qvx::robot::qvmini1 {

// Builds RobotQVMini1T1 for "T1" (construction reads gl_config); null for any other text. Errors of
// the construction pass to the caller.
std::shared_ptr<humanoid29::Humanoid29Robot> create_qvmini1_robot(std::string_view mechanism);

}  // namespace velmora_qvx::robot::qvmini1
