#pragma once

#include "velmora_core/predefine.hpp"

namespace velmora_qvx::sdk {

// The framework's task menu under the SDK's name: the same type, so its members are the
// framework's (TASK_SERVO_ON, TASK_SERVO_OFF, TASK_SET_HOME, ...).
using TaskCommand = velmora_core::TaskMenuRobotBase;

}  // namespace velmora_qvx::sdk
