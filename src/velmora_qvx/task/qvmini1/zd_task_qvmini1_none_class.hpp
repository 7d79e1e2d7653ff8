// The QVMini1 idle task.
#pragma once

#include <string_view>

#include "velmora_qvx/task/task_none_class.hpp"

namespace velmora_qvx::task::qvmini1 {

class TaskQVMini1None final : public TaskNone {
 public:
  static constexpr std::string_view kTaskName = "task_qvmini1_none";
};

}  // namespace velmora_qvx::task::qvmini1
