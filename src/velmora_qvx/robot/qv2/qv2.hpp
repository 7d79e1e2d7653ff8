// The QV2 robot class the robot selection builds, by `robot.mechanism`.
#pragma once

#include <memory>
#include <string_view>

#include "velmora_qvx/robot/qv2/zd_robot_qv2_t1.hpp"
#include "velmora_qvx/robot/qv2/zd_robot_qv2_t2.hpp"  // built directly, never selected

namespace velmora_qvx::robot::qv2 {

// Builds RobotQV2T1 for "T1" (construction reads gl_config); null for any other text. Errors of
// the construction pass to the caller.
std::shared_ptr<humanoid29::Humanoid29Robot> create_qv2_robot(std::string_view mechanism);

}  // namespace velmora_qvx::robot::qv2
