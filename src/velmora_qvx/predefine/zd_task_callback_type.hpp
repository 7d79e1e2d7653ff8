#pragma once

#include <string_view>

namespace velmora_qvx::predefine {

// The two moments of a task callback.
enum class TaskCallbackType : int { BEGIN = 1, END = 2 };

std::string_view to_string(TaskCallbackType t);
// Lookup by value; std::invalid_argument "<value> is not a valid TaskCallbackType".
TaskCallbackType task_callback_type_from_value(int value);

}  // namespace velmora_qvx::predefine
