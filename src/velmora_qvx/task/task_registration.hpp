// How a robot registers its module-style tasks.
//
// A task module offers a registration (`add_task_<name>`) and ticks. Which ticks a robot runs is
// the robot's choice, written in its tick table (task id -> ticks); a registration takes the
// ticks from there, never from the module, so a robot that binds other ticks for a task gets
// those run by every registration of it. Every registration goes through `register_task` with
// the task's descriptor: model factory, ticks, task type. The model lives in the task manager's
// entry and in the registered tick, so the model of the latest registration is the one that runs.
//
//   TaskTickTable ticks;
//   ticks.bind(TaskMenuQV1::TASK_STAND_CONTROL, zd_task_qv1_stand::task_stand_ticks(robot));
//   zd_task_qv1_stand::add_task_stand(robot, ticks);            // model, tick, add_task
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
using velmora_core::TaskCallback;
using velmora_core::TaskFunction;
using velmora_core::TaskFunctionType;
using velmora_core::TaskId;
using velmora_core::TaskType;

// The robot offers no tick of the kind a registration asked for.
class TaskTickNotBound : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// One tick of a task, called once per control period with the task's model (null for a task
// without one). Ticks are bound to their robot.
using TaskTick = std::function<FunctionResult(const std::shared_ptr<void>& model)>;

// The tick of a task whose model is a `Model`.
template <class Model, class F>
TaskTick model_tick(F f) {
  return [f = std::move(f)](const std::shared_ptr<void>& model) {
    return f(*static_cast<Model*>(model.get()));
  };
}

// The ticks a robot runs for one task.
struct TaskTicks {
  TaskTick tick;         // works on the robot in this process
  TaskTick client_tick;  // works through the robot client; empty where the robot binds none
};

// Which ticks a robot runs, per task. A robot fills it before it registers its tasks; a
// revision binds over its base's entries.
class TaskTickTable {
 public:
  void bind(TaskId id, TaskTicks ticks);
  // Ticks of a task without a model.
  void bind(TaskId id, TaskFunction tick, TaskFunction client_tick = {});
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
  // Builds the task's control model; empty for a task without one.
  std::function<std::shared_ptr<void>()> make_model;
  TaskTicks ticks;
  TaskType task_type = TaskType::CONTINUOUS;
};

// `ticks` with `start` called before and `stop` after every tick of either kind, as per-tick
// hooks; an empty handler is skipped, and `stop` does not run after a tick that failed or threw.
TaskTicks with_handlers(TaskTicks ticks, TaskCallback start, TaskCallback stop);

// The message of an unknown function type: "Unknown type: " and its number.
std::string unknown_type_message(TaskFunctionType type);

// Registers `task` with `manager` (the robot), in this order:
//   1. builds the model (an error of the model's construction ends here);
//   2. picks the tick by `type`: LEGACY the in-process tick, ZENOH the client tick; any other
//      value throws std::invalid_argument "Unknown type: <value>", and a kind the robot binds
//      no tick for throws TaskTickNotBound; nothing is registered then;
//   3. add_task(id, model, tick bound to the model, task type), its result not looked at.
// Returns the model (null for a task without one).
std::shared_ptr<void> register_task(velmora_core::TaskManager& manager, const TaskDescriptor& task,
                                    TaskFunctionType type = TaskFunctionType::LEGACY);

// The model registered for `id`, as a `Model`; null when no such task is registered.
template <class Model>
std::shared_ptr<Model> task_model(const velmora_core::TaskManager& manager, TaskId id) {
  const auto entry = manager.find_task(id);
  return entry ? std::static_pointer_cast<Model>(entry->task_model) : nullptr;
}

}  // namespace velmora_qvx::task
