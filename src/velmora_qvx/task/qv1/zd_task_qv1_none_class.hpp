// The QV1 idle task: the client process's first current task.
#pragma once

#include <string_view>

#include "velmora_qvx/task/task_none_class.hpp"

namespace velmora_qvx::task::qv1 {

class TaskQV1None final : public TaskNone {
 public:
  static constexpr std::string_view kTaskName = "task_qv1_none";
};

}  // namespace velmora_qvx::task::qv1
