// The QV1 robot classes the robot selection chooses from, by `robot.mechanism`.
#pragma once

#include <memory>
#include <string_view>

#include "velmora_qvx/robot/qv1/zd_robot_qv1_t1.hpp"
#include "velmora_qvx/robot/qv1/zd_robot_qv1_t1v2.hpp"
#include "velmora_qvx/robot/qv1/zd_robot_qv1_t1v3.hpp"
#include "velmora_qvx/robot/qv1/zd_robot_qv1_t2.hpp"
#include "velmora_qvx/robot/qv1/zd_robot_qv1_t3.hpp"

namespace velmora_qvx::robot::qv1 {

// Builds the revision named by `mechanism` ("T1", "T1V2", "T1V3", "T2", "T3"); null for any
// other text. Errors of the construction pass to the caller.
std::shared_ptr<RobotQV1T1> create_qv1_robot(std::string_view mechanism);

}  // namespace velmora_qvx::robot::qv1
