// Task identifiers of the QVMini1 robots, in the range they share with QV2.
#pragma once

#include "velmora_qvx/task/menu/task_menu.hpp"

namespace velmora_qvx::task::menu {

struct TaskMenuQVMini1 {
  static constexpr TaskId TASK_STAND_CONTROL{2000};

  static constexpr std::array<TaskMenuMember, 1> members{{
      {"TASK_STAND_CONTROL", TASK_STAND_CONTROL},
  }};

  static constexpr std::string_view name(TaskId id) { return member_name(members, id); }
};

}  // namespace velmora_qvx::task::menu
