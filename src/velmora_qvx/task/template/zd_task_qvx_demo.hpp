// The smallest complete module-style task, to start a new task from: a registration and two
// ticks that only report success, no control model, the family-wide identifier TASK_DEMO.
//
// The robot that adopts it provides `task_demo_name` (a TaskId) and `task_ticks`, and binds the
// ticks it wants in its tick table:
//   task_ticks.bind(TaskMenuQVX::TASK_DEMO, task_demo_ticks(*this));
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
  return {[&self] { return task_demo_function_legacy(self); },
          [&self] { return task_demo_function_zenoh(self); }};
}

// Adds the task to the task list.
template <class Robot>
FunctionResult add_task_demo(Robot& self, TaskFunctionType type = TaskFunctionType::LEGACY) {
  self.task_demo_name = menu::TaskMenuQVX::TASK_DEMO;
  return register_task(self,
                       {.id = self.task_demo_name,
                        .name = "demo",
                        .make_model = {},
                        .ticks = self.task_ticks.find(self.task_demo_name)},
                       type);
}

}  // namespace velmora_qvx::task::template_::zd_task_qvx_demo
