// Task identifiers of the whole family, used by the task templates; above every model's range.
#pragma once

#include "velmora_qvx/task/menu/task_menu.hpp"

namespace velmora_qvx::task::menu {

struct TaskMenuQVX {
  static constexpr TaskId TASK_DEMO{9999};

  static constexpr std::array<TaskMenuMember, 1> members{{
      {"TASK_DEMO", TASK_DEMO},
  }};

  static constexpr std::string_view name(TaskId id) { return member_name(members, id); }
};

}  // namespace velmora_qvx::task::menu
