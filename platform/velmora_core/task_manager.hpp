// Task registry and scheduler of the control loop.
//
// A task is a tick function registered under a TaskId. While the manager's `task_command` names a
// task, `execute()` calls its tick once per control period. The rules callers rely on:
//   - registering an id again replaces the earlier entry;
//   - a ONESHOT task ticks once, then the manager goes idle (TASK_NONE) unless the tick asked for
//     another task meanwhile;
//   - a command naming no registered task is refused with a logged error and changes nothing;
//   - so is a command whose task says it cannot run now (its `refusal`), naming why;
//   - TASK_NONE is always accepted and means idle.
//
// `set_task_command` may be called from any thread (and from inside a tick); the request takes
// effect at the next `update()`, which the control loop runs on its own thread right before
// `execute()`. The fields below are the loop thread's.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora_core/predefine.hpp"

namespace velmora_core {

using TaskFunction = std::function<FunctionResult()>;
using TaskCallback = std::function<void()>;
// Why a task cannot be started in the robot's present state; empty when it can.
using TaskRefusal = std::function<std::string()>;

struct TaskEntry {
  TaskId task_name;
  std::shared_ptr<void> task_model;  // owned by the entry; tasks keep a typed handle themselves
  TaskFunction task_function;
  TaskType task_type = TaskType::CONTINUOUS;
  TaskCallback on_begin;  // when the task becomes the running one
  TaskCallback on_end;    // when another task (or idle) takes over
  TaskRefusal refusal;    // asked on every request, so a refused one fails at once
};

class TaskManager {
 public:
  TaskManager();
  virtual ~TaskManager();
  TaskManager(const TaskManager&) = delete;
  TaskManager& operator=(const TaskManager&) = delete;

  // Loop-thread state.
  double control_period = ControlSystemPeriod::DEFAULT_CTRL_PERIOD;
  TaskId task_command = TaskMenuRobotBase::TASK_NONE;  // the selected task
  TaskId task_state = TaskMenuRobotBase::TASK_NONE;    // the task that ticked last
  FlagState flag_task_command_update = FlagState::CLEAR;
  // Gamepad button name -> task it selects.
  std::map<std::string, TaskId> task_shortcuts;

  FunctionResult add_task(TaskId task_name, std::shared_ptr<void> task_model,
                          TaskFunction task_function, TaskType task_type = TaskType::CONTINUOUS);
  FunctionResult add_task(TaskEntry entry);

  // Thread-safe request to switch task; FAIL (and an error line) for an unregistered id or a
  // task that refuses to start now, which changes nothing.
  FunctionResult set_task_command(TaskId task_command);
  // Why `id` would be refused now; empty when it would be accepted or is not registered.
  std::string task_refusal(TaskId id) const;
  // For whoever asked for a one-shot task and stops waiting for it: withdraws the request for
  // `id` that has not begun to run (still waiting for the loop's update, or taken by it and not
  // yet ticked), so no run follows a caller's "it did not run". False while a run of `id` is
  // under way: its outcome comes at the end of the tick that runs it. True otherwise (also when
  // nothing was asked or the run has ended: task_outcome says which). Any thread.
  bool withdraw_task_command(TaskId id);

  // Loop thread: takes the latest request into `task_command`.
  FunctionResult update();
  // Loop thread: switches to `task_command` if it changed (stop and start callbacks), then runs
  // the selected task's tick once. A tick that throws is reported through on_task_error. The
  // selected task's entry is looked up when the selection or the registry changes, not every
  // tick. Called every tick: no allocation, no blocking, no I/O of its own.
  FunctionResult execute();

  // How the runs of a one-shot task ended: how many have ended, and whether the last one did its
  // work (its tick returned SUCCESS) or why not. Whoever asked for a one-shot task learns from
  // `runs` moving on that it ran, and from `succeeded` whether it did what was asked.
  struct TaskOutcome {
    std::uint64_t runs = 0;
    bool succeeded = false;
    std::string error;
  };
  // Any thread; a task that never ran (or is not registered) has no runs.
  TaskOutcome task_outcome(TaskId id) const;

  bool has_task(TaskId id) const;
  std::shared_ptr<const TaskEntry> find_task(TaskId id) const;
  std::vector<TaskId> task_ids() const;  // in order of first registration

 protected:
  // A tick threw: the default logs and goes idle.
  virtual void on_task_error(TaskId id, const std::string& what);
  // A request was accepted (any thread); robots use it to act on servo-off at once.
  virtual void on_task_command_accepted(TaskId) {}

 private:
  std::shared_ptr<const TaskEntry> switch_to_command();

  // The entry of `task_command` as switch_to_command last found it, and the registry's
  // generation it was found in (add_task moves the generation on).
  const std::shared_ptr<const TaskEntry>& selected_entry();
  std::shared_ptr<const TaskEntry> selected_;
  TaskId selected_id_ = TaskMenuRobotBase::TASK_NONE;
  std::uint64_t selected_generation_ = 0;
  std::atomic<std::uint64_t> generation_{1};

  mutable std::mutex mutex_;
  std::map<TaskId, std::shared_ptr<const TaskEntry>> tasks_;
  // One per registered task, made when it is registered, so a tick that records an outcome
  // finds its place without allocating.
  std::map<TaskId, TaskOutcome> outcomes_;
  void record_outcome(TaskId id, bool succeeded, std::string_view error);
  std::vector<TaskId> order_;
  std::optional<TaskId> pending_;
  // A one-shot request from its update() to its tick: `taken_` the request update() took,
  // `withdrawn_` one withdrawn in between (its tick then does not run it), `running_` the task
  // whose tick runs now.
  std::optional<TaskId> taken_;
  std::optional<TaskId> withdrawn_;
  std::optional<TaskId> running_;
  // Loop thread: whether the selected one-shot task `id` may run now (not withdrawn); marks it
  // running when it may.
  bool begin_oneshot(TaskId id);
  // Loop thread: the one-shot `id` ran or was withdrawn; idle unless another task was asked for.
  void end_oneshot(const TaskEntry& entry);
};

// Text of a task id for log lines: the framework name when it has one, else the number.
std::string task_id_text(TaskId id);

}  // namespace velmora_core
