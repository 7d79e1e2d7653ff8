// Base of the class-style tasks: a task object that registers itself with a task manager.
//
//   auto task = TaskBase::create<MyTask>(manager, TaskFunctionType::ZENOH, on_start, on_stop);
//
// `create` constructs the task, then runs `register_(manager)` and `get_function(task_type)`
// (virtual, so a subclass's versions run) and enters `task_function` into the manager under
// `get_key()`. The manager then keeps the task alive.
//
// A task class names itself with `static constexpr std::string_view kTaskName`: that text is
// its `get_name()`, which peers put into key expressions ("task_qv1_nohla_stand"). A class
// without one is named "task_<key>".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "velmora_core/task_manager.hpp"

namespace velmora_core {

class TaskBase : public std::enable_shared_from_this<TaskBase> {
 public:
  using Callback = std::function<void()>;

  TaskBase() = default;
  virtual ~TaskBase() = default;
  TaskBase(const TaskBase&) = delete;
  TaskBase& operator=(const TaskBase&) = delete;

  template <class Task>
  static std::shared_ptr<Task> create(TaskManager& task_manager, TaskFunctionType task_type,
                                      Callback on_start = {}, Callback on_stop = {}) {
    auto task = std::make_shared<Task>();
    if constexpr (requires { Task::kTaskName; }) task->task_name_ = std::string(Task::kTaskName);
    task->construct(task_manager, task_type, std::move(on_start), std::move(on_stop));
    return task;
  }

  TaskManager* task_manager = nullptr;
  std::shared_ptr<void> task_model;
  TaskId task_key = TaskMenuRobotBase::TASK_NONE;
  // Per-tick callable: on_start, the tick, on_stop, at every call.
  std::function<void()> task_function;
  Callback on_start;
  Callback on_stop;

  // Binds the task to its manager and creates its control model.
  virtual FunctionResult register_(TaskManager& manager);
  // Builds, stores and returns `task_function` over function_legacy (LEGACY) or function_zenoh
  // (ZENOH); std::invalid_argument "Unknown type: <value>" for any other value.
  virtual std::function<void()> get_function(TaskFunctionType task_type);
  // Ticks. The base has none: they log an error and return FAIL.
  virtual FunctionResult function_legacy();
  virtual FunctionResult function_zenoh();

  TaskId get_key() const { return task_key; }
  // Text naming the task in key expressions: the class's kTaskName, else "task_<key>".
  virtual std::string get_name() const;
  // A publishable state.
  virtual nlohmann::json get_state() const;
  // Hands the task a control mapping; the base keeps it in `control`.
  virtual FunctionResult set_control(const nlohmann::json& control_mapping);

 protected:
  nlohmann::json control = nlohmann::json::object();

 private:
  std::string task_name_;
  void construct(TaskManager& manager, TaskFunctionType task_type, Callback start, Callback stop);
};

}  // namespace velmora_core
