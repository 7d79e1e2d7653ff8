#pragma once

// The system's enumerations of robot identity and task kinds.
#include "velmora_qvx/predefine/zd_robot_name.hpp"
#include "velmora_qvx/predefine/zd_robot_type.hpp"
#include "velmora_qvx/predefine/zd_task_callback_type.hpp"
#include "velmora_qvx/predefine/zd_task_function_type.hpp"
