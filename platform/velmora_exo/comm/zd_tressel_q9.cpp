/*
 * Gives the exoskeleton's shared fields their starting values and sorts their names into the lists
 * for full, read and write dictionaries.
 */
#include "velmora_exo/comm/zd_tressel_q9.hpp"

#include "velmora_core/predefine.hpp"

namespace velmora_exo {

void TresselQ9::_create_components() {
  using velmora_core::FlagState;
  using velmora_core::value_of;
  set("flag_robot_error", value_of(FlagState::CLEAR));
  set("robot_error_code", 0);
  set("flag_robot_emergent_stop", value_of(FlagState::CLEAR));
  set("flag_flag_robot_emergent_stop_update", value_of(FlagState::CLEAR));
  set("robot_battery_percentage", 0);
  set("robot_task_command", 0);
  set("robot_task_state", 0);
  set("walk_assist_level_percentage", 0);
  // The update flag is set above but stays out of all three lists. The read list is this one
  // without the task command; assistance level and emergency stop are in both the read and the
  // write list.
  dict_fields = {"flag_robot_error",
                 "robot_error_code",
                 "flag_robot_emergent_stop",
                 "robot_battery_percentage",
                 "robot_task_command",
                 "robot_task_state",
                 "walk_assist_level_percentage"};
  read_fields = {"flag_robot_error",         "robot_error_code", "flag_robot_emergent_stop",
                 "robot_battery_percentage", "robot_task_state", "walk_assist_level_percentage"};
  write_fields = {"robot_task_command", "walk_assist_level_percentage", "flag_robot_emergent_stop"};
}

}  // namespace velmora_exo
