// The smallest complete module-style task, to start a new task from: a registration and two
// ticks that only report success, no control model, the family-wide identifier TASK_DEMO.
//
// A robot that adopts it binds the ticks it wants in its tick table and registers the task:
//   ticks.bind(TaskMenuQVX::TASK_DEMO, task_demo_ticks(robot));
//   add_task_demo(robot, ticks);
#pragma once

#include "velmora_qvx/task/menu/zd_task_menu_qvx.hpp"
#include "velmora_qvx/task/task_registration.hpp"

namespace velmora_qvx::task::template_::zd_task_qvx_demo {

template <class Robot>
FunctionResult task_demo_function_legacy(Robot&) {
  return FunctionResult::SUCCESS;
}

template <class Robot>
FunctionResult task_demo_function_zenoh(Robot&) {
  return FunctionResult::SUCCESS;
}

template <class Robot>
TaskTicks task_demo_ticks(Robot& self) {
  return {[&self](const std::shared_ptr<void>&) { return task_demo_function_legacy(self); },
          [&self](const std::shared_ptr<void>&) { return task_demo_function_zenoh(self); }};
}

// Adds the task to the task list, with the tick `ticks` binds for it.
template <class Robot>
FunctionResult add_task_demo(Robot& self, const TaskTickTable& ticks,
                             TaskFunctionType type = TaskFunctionType::LEGACY) {
  register_task(self,
                {.id = menu::TaskMenuQVX::TASK_DEMO,
                 .name = "demo",
                 .make_model = {},
                 .ticks = ticks.find(menu::TaskMenuQVX::TASK_DEMO)},
                type);
  return FunctionResult::SUCCESS;
}

}  // namespace velmora_qvx::task::template_::zd_task_qvx_demo
