/*
 * Binds a task object to a manager and gives it a per-tick callable that runs on_start, the chosen
 * tick and on_stop. The tick is chosen once, when the callable is built, and the manager's entry
 * holds the task by shared pointer.
 */
#include "velmora_core/task_base.hpp"

#include <stdexcept>

#include <fmt/format.h>

#include "velmora_core/logger.hpp"

namespace velmora_core {

void TaskBase::construct(TaskManager& manager, TaskFunctionType task_type, Callback start,
                         Callback stop) {
  // The order matters: register_ sets the manager and key that add_task uses, and get_function
  // must store task_function, since its return value is dropped here. Overrides of either must
  // keep to this.
  on_start = std::move(start);
  on_stop = std::move(stop);
  register_(manager);
  get_function(task_type);
  // The manager keeps the task alive for as long as the entry exists.
  std::shared_ptr<TaskBase> self = shared_from_this();
  // The tick's own result is not passed on: the manager sees SUCCESS unless something throws.
  task_manager->add_task(task_key, task_model, [self] {
    self->task_function();
    return FunctionResult::SUCCESS;
  });
}

FunctionResult TaskBase::register_(TaskManager& manager) {
  task_manager = &manager;
  task_model = nullptr;
  task_key = TaskMenuRobotBase::TASK_NONE;
  return FunctionResult::SUCCESS;
}

std::function<void()> TaskBase::get_function(TaskFunctionType task_type) {
  // A pointer to a virtual member still dispatches virtually, so a subclass's override runs.
  FunctionResult (TaskBase::*tick)();
  if (task_type == TaskFunctionType::LEGACY) {
    tick = &TaskBase::function_legacy;
  } else if (task_type == TaskFunctionType::ZENOH) {
    tick = &TaskBase::function_zenoh;
  } else {
    throw std::invalid_argument(fmt::format("Unknown type: {}", value_of(task_type)));
  }
  // The callbacks are read at each call, so replacing one takes effect at the next tick.
  task_function = [this, tick] {
    if (on_start) on_start();
    (this->*tick)();
    // Skipped when on_start or the tick throws, but not when the tick returns FAIL. The callable
    // holds a bare `this`, so a copy must not outlive the task.
    if (on_stop) on_stop();
  };
  return task_function;
}

FunctionResult TaskBase::function_legacy() {
  Logger::instance().print_error(fmt::format("{}: no in-process tick", get_name()));
  return FunctionResult::FAIL;
}

FunctionResult TaskBase::function_zenoh() {
  Logger::instance().print_error(fmt::format("{}: no robot-client tick", get_name()));
  return FunctionResult::FAIL;
}

std::string TaskBase::get_name() const {
  return task_name_.empty() ? fmt::format("task_{}", task_key.value()) : task_name_;
}

nlohmann::json TaskBase::get_state() const {
  return nlohmann::json{{"name", get_name()}, {"key", task_key.value()}};
}

FunctionResult TaskBase::set_control(const nlohmann::json& control_mapping) {
  control = control_mapping;
  return FunctionResult::SUCCESS;
}

}  // namespace velmora_core
