/*
 * Turns a robot's choice of ticks into entries the task manager can run. Ticks are stored by task
 * id, looked up when a task is described, optionally wrapped with hooks, and then bound to a
 * freshly built model. An empty tick stays empty through each of these steps, which lets
 * registration detect and refuse it.
 */
#include "velmora_qvx/task/task_registration.hpp"

#include <fmt/format.h>

namespace velmora_qvx::task {

// Replaces the whole entry, so rebinding with only a tick also drops an earlier client tick.
void TaskTickTable::bind(TaskId id, TaskTicks ticks) { ticks_[id] = std::move(ticks); }

void TaskTickTable::bind(TaskId id, TaskFunction tick, TaskFunction client_tick) {
  const auto wrap = [](TaskFunction f) -> TaskTick {
    // Wrapping an empty function would give a non-empty tick that passes the check in
    // register_task and throws only when called.
    if (!f) return {};
    return [f = std::move(f)](const std::shared_ptr<void>&) { return f(); };
  };
  bind(id, TaskTicks{wrap(std::move(tick)), wrap(std::move(client_tick))});
}

TaskTicks TaskTickTable::find(TaskId id) const {
  const auto it = ticks_.find(id);
  return it == ticks_.end() ? TaskTicks{} : it->second;
}

TaskTicks with_handlers(TaskTicks ticks, TaskCallback start, TaskCallback stop) {
  if (!start && !stop) return ticks;
  const auto wrap = [&](TaskTick tick) -> TaskTick {
    if (!tick) return {};
    // The handlers are captured by copy because the tick outlives this call's parameters.
    return [tick = std::move(tick), start, stop](const std::shared_ptr<void>& model) {
      if (start) start();
      const FunctionResult result = tick(model);
      if (result == FunctionResult::SUCCESS && stop) stop();
      return result;
    };
  };
  return {wrap(std::move(ticks.tick)), wrap(std::move(ticks.client_tick))};
}

std::string unknown_type_message(TaskFunctionType type) {
  return fmt::format("Unknown type: {}", velmora_core::value_of(type));
}

std::shared_ptr<void> register_task(velmora_core::TaskManager& manager, const TaskDescriptor& task,
                                    TaskFunctionType type) {
  std::shared_ptr<void> model = task.make_model ? task.make_model() : nullptr;
  const char* kind = nullptr;
  const TaskTick* tick = nullptr;
  if (type == TaskFunctionType::LEGACY) {
    kind = "legacy";
    tick = &task.ticks.tick;
  } else if (type == TaskFunctionType::ZENOH) {
    kind = "zenoh";
    tick = &task.ticks.client_tick;
  } else {
    throw std::invalid_argument(unknown_type_message(type));
  }
  if (!*tick) {
    throw TaskTickNotBound(fmt::format("the robot binds no task_{}_function_{}", task.name, kind));
  }
  // The tick is copied since the descriptor may be a temporary; the closure shares ownership of
  // the model.
  manager.add_task(
      task.id, model, [tick = *tick, model] { return tick(model); }, task.task_type);
  return model;
}

}  // namespace velmora_qvx::task
