#pragma once

#include <string_view>

namespace velmora_qvx::predefine {

// How a task's per-tick function runs: on the in-process robot (LEGACY) or on a robot server
// through the client (ZENOH). The tasks themselves use the framework's type of this name.
enum class TaskFunctionType : int { LEGACY = 1, ZENOH = 2 };

std::string_view to_string(TaskFunctionType t);
// Lookup by value; std::invalid_argument "<value> is not a valid TaskFunctionType".
TaskFunctionType task_function_type_from_value(int value);

}  // namespace velmora_qvx::predefine
