// Task identifiers of the QV1 robots: 1000 to 1999. Basic stand tasks at +0 and +1, the
// parallel-ankle test at +10, one decade per walking configuration (stand, then walk) and the
// external walking link at +666. The set-home task uses the framework's TASK_SET_HOME.
#pragma once

#include "velmora_qvx/task/menu/task_menu.hpp"

namespace velmora_qvx::task::menu {

struct TaskMenuQV1 {
  static constexpr TaskId TASK_STAND_CONTROL{1000};
  static constexpr TaskId TASK_STAND_PD_CONTROL{1001};
  static constexpr TaskId TASK_TEST_PARALLEL_ANKLE{1010};
  static constexpr TaskId TASK_NOHLA_STAND{1020};
  static constexpr TaskId TASK_NOHLA_RL_WALK{1021};
  static constexpr TaskId TASK_LOWER_LIMB_STAND{1030};
  static constexpr TaskId TASK_LOWER_LIMB_RL_WALK{1031};
  static constexpr TaskId TASK_SIMPLE_STAND{1040};
  static constexpr TaskId TASK_SIMPLE_RL_WALK{1041};
  static constexpr TaskId VARDEN_CONTROL{1666};

  static constexpr std::array<TaskMenuMember, 10> members{{
      {"TASK_STAND_CONTROL", TASK_STAND_CONTROL},
      {"TASK_STAND_PD_CONTROL", TASK_STAND_PD_CONTROL},
      {"TASK_TEST_PARALLEL_ANKLE", TASK_TEST_PARALLEL_ANKLE},
      {"TASK_NOHLA_STAND", TASK_NOHLA_STAND},
      {"TASK_NOHLA_RL_WALK", TASK_NOHLA_RL_WALK},
      {"TASK_LOWER_LIMB_STAND", TASK_LOWER_LIMB_STAND},
      {"TASK_LOWER_LIMB_RL_WALK", TASK_LOWER_LIMB_RL_WALK},
      {"TASK_SIMPLE_STAND", TASK_SIMPLE_STAND},
      {"TASK_SIMPLE_RL_WALK", TASK_SIMPLE_RL_WALK},
      {"VARDEN_CONTROL", VARDEN_CONTROL},
  }};

  // Member name of `id` ("TASK_NOHLA_STAND"), or empty when it is none of this menu's.
  static constexpr std::string_view name(TaskId id) { return member_name(members, id); }
};

}  // namespace velmora_qvx::task::menu
