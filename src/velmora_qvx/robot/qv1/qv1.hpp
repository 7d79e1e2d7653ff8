// The QV1 robot package: the classes the robot selection takes from it, the five QV1 revisions
// and the QV2 T1 robot (a 29-joint class of the QV2 family, offered here under the same name),
// and the revision factory. The base class RobotQV1 is reached through its own header.
#pragma once

#include <memory>
#include <string_view>

#include "velmora_qvx/robot/qv1/zd_robot_qv1_t1.hpp"
#include "velmora_qvx/robot/qv1/zd_robot_qv1_t1v2.hpp"
#include "velmora_qvx/robot/qv1/zd_robot_qv1_t1v3.hpp"
#include "velmora_qvx/robot/qv1/zd_robot_qv1_t2.hpp"
#include "velmora_qvx/robot/qv1/zd_robot_qv1_t3.hpp"
#include "velmora_qvx/robot/qv2/zd_robot_qv2_t1.hpp"

namespace velmora_qvx::robot::qv1 {

using qv2::RobotQV2T1;

// Builds the revision named by `mechanism` ("T1", "T1V2", "T1V3", "T2", "T3"); null for any
// other text. Errors of the construction pass to the caller.
std::shared_ptr<RobotQV1T1> create_qv1_robot(std::string_view mechanism);

}  // namespace velmora_qvx::robot::qv1
