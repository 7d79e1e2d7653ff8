// How a robot registers its module-style tasks.
//
// A task module offers a registration (`add_task_<name>`) and ticks; a robot class decides which
// ticks it runs by binding them in its tick table, keyed by task id. A registration then takes the
// ticks from the robot's table, never from the module, so a revision that binds other ticks gets
// those run by every registration of the task:
//
//   robot.task_ticks.bind(TaskMenuQV1::TASK_STAND_CONTROL,
//                         [&robot] { return task_stand_function_legacy(robot); });
//   zd_task_qv1_stand::add_task_stand(robot);            // model, tick, add_task
//
// Every registration goes through `register_task` with the task's descriptor.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "velmora_core/predefine.hpp"
#include "velmora_core/task_manager.hpp"

namespace velmora_qvx::task {

using velmora_core::FunctionResult;
using velmora_core::TaskFunction;
using velmora_core::TaskFunctionType;
using velmora_core::TaskId;
using velmora_core::TaskType;

// The robot offers no tick of the kind a registration asked for.
class TaskTickNotBound : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// The ticks a robot runs for one task, each already bound to the robot.
struct TaskTicks {
  TaskFunction tick;         // works on the robot in this process
  TaskFunction client_tick;  // works through the robot client; empty where the robot binds none
};

// Which ticks a robot runs, per task. Robot classes fill it while they are built, before they
// register their tasks; a revision binds over its base's entries.
class TaskTickTable {
 public:
  void bind(TaskId id, TaskFunction tick, TaskFunction client_tick = {});
  void bind(TaskId id, TaskTicks ticks);
  // The ticks bound for `id`; both empty when the robot binds none.
  TaskTicks find(TaskId id) const;

 private:
  std::map<TaskId, TaskTicks> ticks_;
};

// One task as a robot registers it.
struct TaskDescriptor {
  TaskId id;
  // The task's short name ("stand"); its ticks are task_<name>_function_legacy / _zenoh.
  std::string_view name;
  // Builds the task's control model, stores it where the ticks read it and returns it; empty for
  // a task without a model.
  std::function<std::shared_ptr<void>()> make_model;
  TaskTicks ticks;
  TaskType task_type = TaskType::CONTINUOUS;
};

// The message of an unknown function type: "Unknown type: " and its number.
std::string unknown_type_message(TaskFunctionType type);

// Registers `task` with `manager` (the robot), in this order:
//   1. builds and stores the model (an error of the model's construction ends here);
//   2. picks the tick by `type`: LEGACY the in-process tick, ZENOH the client tick; any other
//      value throws std::invalid_argument "Unknown type: <value>", and a kind the robot binds
//      no tick for throws TaskTickNotBound; the model stays stored, nothing is registered;
//   3. add_task(id, model, tick, task type), its result not looked at.
// Returns SUCCESS.
FunctionResult register_task(velmora_core::TaskManager& manager, const TaskDescriptor& task,
                             TaskFunctionType type = TaskFunctionType::LEGACY);

// The tick a registration of `task` with `type` would pick; the same errors as register_task.
TaskFunction choose_tick(const TaskDescriptor& task, TaskFunctionType type);

}  // namespace velmora_qvx::task
