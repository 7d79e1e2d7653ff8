// Task identifiers of the QV2 robots: 2000 to 2999, shared with QVMini1 and QVTiny1. The stand
// tasks and the external walking link sit at the QV1 menu's offsets; set home at +2.
#pragma once

#include "velmora_qvx/task/menu/task_menu.hpp"

namespace velmora_qvx::task::menu {

struct TaskMenuQV2 {
  static constexpr TaskId TASK_STAND_CONTROL{2000};
  static constexpr TaskId TASK_STAND_PD_CONTROL{2001};
  static constexpr TaskId TASK_SET_HOME{2002};
  static constexpr TaskId VARDEN_CONTROL{2666};

  static constexpr std::array<TaskMenuMember, 4> members{{
      {"TASK_STAND_CONTROL", TASK_STAND_CONTROL},
      {"TASK_STAND_PD_CONTROL", TASK_STAND_PD_CONTROL},
      {"TASK_SET_HOME", TASK_SET_HOME},
      {"VARDEN_CONTROL", VARDEN_CONTROL},
  }};

  static constexpr std::string_view name(TaskId id) { return member_name(members, id); }
};

}  // namespace velmora_qvx::task::menu
